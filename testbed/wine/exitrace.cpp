/*
 * Process exit with threads inside the module: worker threads each make one record and then
 * call nativeCleanup in a loop on handles that were never issued, while the main thread calls
 * ExitProcess after a short while. Each such call takes a shard lock of the live-record set,
 * looks the handle up and raises "invalid handle", and none allocates: the JNIEnv here is a
 * minimal one that keeps nothing. Windows ends the workers first, wherever they are (often
 * inside a shard lock), and then tells the module's DllMain of the detach; if that
 * notification waits on a lock a dead worker held, the process never ends. Wine 8 may itself
 * hang in ExitProcess when other threads are busy in its heap; these workers stay out of it,
 * so any hang is the module's.
 *
 *   exitrace.exe <path of TQJDBCAuth03.dll> <threads> <milliseconds before ExitProcess>
 *
 * Exits with 0 through ExitProcess; 2 when the module does not load. A hang or a crash is for
 * the caller to see (scripts/test-wine.sh runs it many times, each under a time limit).
 */
#include "moduleentries.h"

#include <stdio.h>
#include <string.h>

static ModuleEntries module;
static volatile LONG lookups;

/* The two JNI functions a refused call uses; the exception is dropped, as a catch would. */
static char exceptionClass;

static jclass JNICALL FindClass(JNIEnv *, const char *)
{
    return reinterpret_cast<jclass>(&exceptionClass);
}

static jint JNICALL ThrowNew(JNIEnv *, jclass, const char *)
{
    return 0;
}

static DWORD WINAPI Worker(LPVOID parameter)
{
    JNIEnv *env = static_cast<JNIEnv *>(parameter);
    module.nativeCreate(env, nullptr); /* one live record, in this thread's shard */
    /* A handle is its shard's sequence number above the shard's index: sequence numbers this
     * high are never reached, and the low bits walk through all sixteen shards. */
    for (uint64_t n = 0;; n++) {
        jlong neverIssued = (jlong)(((0x7FFFFFF0ull + (n >> 4)) << 4) | (n & 15));
        module.nativeCleanup(env, nullptr, neverIssued);
        InterlockedIncrement(&lookups);
    }
    return 0;
}

int wmain(int argc, wchar_t **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: exitrace.exe <TQJDBCAuth03.dll> <threads> <milliseconds>\n");
        return 2;
    }
    std::string why;
    if (!LoadModuleEntries(argv[1], &module, &why)) {
        fprintf(stderr, "exitrace: %s\n", why.c_str());
        return 2;
    }
    static JNINativeInterface_ functions;
    memset(&functions, 0, sizeof functions);
    functions.FindClass = FindClass;
    functions.ThrowNew = ThrowNew;
    static JNIEnv env;
    env.functions = &functions;

    int threads = _wtoi(argv[2]);
    for (int i = 0; i < threads; i++) {
        CloseHandle(CreateThread(nullptr, 0, Worker, &env, 0, nullptr));
    }
    Sleep((DWORD)_wtoi(argv[3]));
    printf("%ld lookups before ExitProcess\n", lookups);
    fflush(stdout);
    ExitProcess(0);
}
