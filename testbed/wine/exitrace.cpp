/*
 * Process exit with threads inside the module: worker threads run whole record lives in a loop
 * (nativeCreate, nativeInitialize2, nativeGetSecurityToken, nativeCleanup) against whatever
 * provider the prefix holds, while the main thread calls ExitProcess after a short while.
 * Windows ends the workers first, wherever they are, and then tells the module's DllMain of
 * the detach; if that notification waits on a lock a dead worker held, the process never ends.
 *
 *   exitrace.exe <path of TQJDBCAuth03.dll> <threads> <milliseconds before ExitProcess> [control]
 *
 * With "control" the module is not even loaded: the workers only allocate and free as the
 * stand-in VM does, which tells a hang of the module from one of the platform.
 *
 * Exits with 0 through ExitProcess; 2 when the module does not load. A hang or a crash is for
 * the caller to see (scripts/test-wine.sh runs it many times, each under a time limit).
 */
#include "fakejni.h"
#include "moduleentries.h"

#include <stdio.h>
#include <stdlib.h>

#include <string>

static ModuleEntries module;
static volatile LONG loops;
static bool control;

static jstring NewName(FakeJvm *jvm)
{
    static const char16_t name[] = u"HTTP/localhost";
    return FakeJvmNewString(jvm, std::u16string(name));
}

static DWORD WINAPI Worker(LPVOID)
{
    FakeJvm *jvm = FakeJvmCreate();
    for (unsigned round = 1;; round++) {
        JNIEnv *env = &jvm->env;
        if (control) {
            NewName(jvm);
            free(malloc(64));
        } else {
            jlong handle = module.nativeCreate(env, nullptr);
            FakeJvmClearException(jvm);
            module.nativeInitialize2(env, nullptr, handle, NewName(jvm), 2);
            FakeJvmClearException(jvm);
            module.nativeGetSecurityToken(env, nullptr, handle, nullptr);
            FakeJvmClearException(jvm);
            module.nativeCleanup(env, nullptr, handle);
            FakeJvmClearException(jvm);
        }
        InterlockedIncrement(&loops);
        if (round % 64 == 0) { /* the stand-in VM keeps every object until it is destroyed */
            FakeJvmDestroy(jvm);
            jvm = FakeJvmCreate();
        }
    }
    return 0;
}

int wmain(int argc, wchar_t **argv)
{
    if (argc != 4 && !(argc == 5 && wcscmp(argv[4], L"control") == 0)) {
        fprintf(stderr, "usage: exitrace.exe <TQJDBCAuth03.dll> <threads> <milliseconds> [control]\n");
        return 2;
    }
    control = argc == 5;
    std::string why;
    if (!control && !LoadModuleEntries(argv[1], &module, &why)) {
        fprintf(stderr, "exitrace: %s\n", why.c_str());
        return 2;
    }
    int threads = _wtoi(argv[2]);
    for (int i = 0; i < threads; i++) {
        CloseHandle(CreateThread(nullptr, 0, Worker, nullptr, 0, nullptr));
    }
    Sleep((DWORD)_wtoi(argv[3]));
    printf("%ld record lives before ExitProcess\n", loops);
    fflush(stdout);
    ExitProcess(0);
}
