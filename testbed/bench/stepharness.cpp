/*
 * Stack and heap of the module's token step, outside any VM: the module's own objects call a
 * provider library through a minimal JNIEnv whose arrays live in static storage, so every heap
 * call that the counters see (malloc, calloc, realloc, free are wrapped at link time) is the
 * module's own; the provider library is loaded at run time and is not counted.
 *
 * Each measured call runs on a fresh thread whose stack was painted with a pattern; the
 * deepest byte that no longer holds the pattern gives the high-water mark below the caller.
 *
 *   stepharness PROVIDER TOKEN_LENGTH [SPN PACKAGE [LOGONS]]
 *
 * TOKEN_LENGTH is the stub provider's token size (TQ_BENCH_TOKEN_LENGTH); with SPN and
 * PACKAGE (1 Negotiate, 3 Kerberos) PROVIDER is the real one, and the second step gets the
 * acceptor's reply. Prints one line per measured call: "name<TAB>stack bytes<TAB>allocations".
 * With LOGONS it measures nothing and runs that many whole logons on the main thread instead,
 * the module's calls through its exported functions: the run to profile the client with
 * (valgrind --tool=callgrind --collect-atstart=no
 *  --toggle-collect='Java_com_tarqo_util_UtilType2SecurityContext_*' leaves the acceptor out),
 * and at the end one line "CONTEXTS<TAB>client<TAB>all": the krb5 contexts made per logon inside
 * the module's calls, and in the whole process (the acceptor's included).
 */
#include "benchacceptor.h"
#include "dllmain.h"
#include "tokenstep.h"
#include "utiltype2securitycontext.h"

#include <krb5/krb5.h>

#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

/* ---- heap counters -------------------------------------------------------------------- */

extern "C" void *__real_malloc(size_t size);
extern "C" void *__real_calloc(size_t count, size_t size);
extern "C" void *__real_realloc(void *block, size_t size);
extern "C" void __real_free(void *block);

static volatile bool countingHeap;
static long heapAllocations;
static long heapReleases;

extern "C" void *__wrap_malloc(size_t size)
{
    if (countingHeap) {
        heapAllocations++;
    }
    return __real_malloc(size);
}

extern "C" void *__wrap_calloc(size_t count, size_t size)
{
    if (countingHeap) {
        heapAllocations++;
    }
    return __real_calloc(count, size);
}

extern "C" void *__wrap_realloc(void *block, size_t size)
{
    if (countingHeap) {
        heapAllocations++;
    }
    return __real_realloc(block, size);
}

extern "C" void __wrap_free(void *block)
{
    if (countingHeap && block != nullptr) {
        heapReleases++;
    }
    __real_free(block);
}

/* ---- a minimal JNIEnv ----------------------------------------------------------------- */

struct StaticByteArray {
    jsize length;
    jbyte data[LARGE_TOKEN_AREA_SIZE + 1];
};

struct StaticString {
    jsize length;
    jchar units[64];
};

static StaticByteArray arrayPool[4];
static unsigned nextPoolArray;
static StaticString servicePrincipal;
static bool exceptionPending;
static char exceptionText[160];
static int exceptionClassMarker;

static void JNICALL UnexpectedJniCall(void)
{
    fprintf(stderr, "stepharness: the module called a JNI function the harness does not offer\n");
    abort();
}

static jclass JNICALL FakeFindClass(JNIEnv *, const char *)
{
    return reinterpret_cast<jclass>(&exceptionClassMarker);
}

static jint JNICALL FakeThrowNew(JNIEnv *, jclass, const char *message)
{
    exceptionPending = true;
    snprintf(exceptionText, sizeof exceptionText, "%s", message);
    return 0;
}

static jboolean JNICALL FakeExceptionCheck(JNIEnv *)
{
    return exceptionPending ? JNI_TRUE : JNI_FALSE;
}

static const jchar *JNICALL FakeGetStringChars(JNIEnv *, jstring text, jboolean *isCopy)
{
    if (isCopy != nullptr) {
        *isCopy = JNI_FALSE;
    }
    return reinterpret_cast<StaticString *>(text)->units;
}

static void JNICALL FakeReleaseStringChars(JNIEnv *, jstring, const jchar *) {}

static jsize JNICALL FakeGetStringLength(JNIEnv *, jstring text)
{
    return reinterpret_cast<StaticString *>(text)->length;
}

static jsize JNICALL FakeGetArrayLength(JNIEnv *, jarray array)
{
    return reinterpret_cast<StaticByteArray *>(array)->length;
}

static jbyteArray JNICALL FakeNewByteArray(JNIEnv *, jsize length)
{
    if (length < 0 || length > (jsize)sizeof arrayPool[0].data) {
        return nullptr;
    }
    StaticByteArray *array = &arrayPool[nextPoolArray++ % 4];
    array->length = length;
    return reinterpret_cast<jbyteArray>(array);
}

static jbyte *JNICALL FakeGetByteArrayElements(JNIEnv *, jbyteArray array, jboolean *isCopy)
{
    if (isCopy != nullptr) {
        *isCopy = JNI_FALSE;
    }
    return reinterpret_cast<StaticByteArray *>(array)->data;
}

static void JNICALL FakeReleaseByteArrayElements(JNIEnv *, jbyteArray, jbyte *, jint) {}

static void JNICALL FakeSetByteArrayRegion(JNIEnv *, jbyteArray array, jsize start, jsize length,
                                           const jbyte *bytes)
{
    memcpy(reinterpret_cast<StaticByteArray *>(array)->data + start, bytes, (size_t)length);
}

static JNINativeInterface_ fakeFunctions;
static JNIEnv fakeEnv;

static void BuildFakeEnv(void)
{
    void **slots = reinterpret_cast<void **>(&fakeFunctions);
    for (size_t i = 0; i < sizeof fakeFunctions / sizeof(void *); i++) {
        slots[i] = reinterpret_cast<void *>(&UnexpectedJniCall);
    }
    fakeFunctions.FindClass = FakeFindClass;
    fakeFunctions.ThrowNew = FakeThrowNew;
    fakeFunctions.ExceptionCheck = FakeExceptionCheck;
    fakeFunctions.GetStringChars = FakeGetStringChars;
    fakeFunctions.ReleaseStringChars = FakeReleaseStringChars;
    fakeFunctions.GetStringLength = FakeGetStringLength;
    fakeFunctions.GetArrayLength = FakeGetArrayLength;
    fakeFunctions.NewByteArray = FakeNewByteArray;
    fakeFunctions.GetByteArrayElements = FakeGetByteArrayElements;
    fakeFunctions.ReleaseByteArrayElements = FakeReleaseByteArrayElements;
    fakeFunctions.SetByteArrayRegion = FakeSetByteArrayRegion;
    fakeEnv.functions = &fakeFunctions;
}

/* ---- the provider --------------------------------------------------------------------- */

/* The harness is the loader the module binds its provider through, as the test bed's fake
 * loader is: a system of today, and "secur32.dll" mapped to the library given on the command
 * line. The load notification then binds it as it binds any provider. */
static const char *providerPath;

extern "C" BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW versionInformation)
{
    versionInformation->dwPlatformId = VER_PLATFORM_WIN32_NT;
    versionInformation->dwMajorVersion = 10;
    versionInformation->dwMinorVersion = 0;
    return TRUE;
}

extern "C" HMODULE WINAPI LoadLibraryW(LPCWSTR fileName)
{
    (void)fileName;
    void *library = dlopen(providerPath, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        fprintf(stderr, "stepharness: %s\n", dlerror());
    }
    return (HMODULE)library;
}

extern "C" FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR procName)
{
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)(void)>(dlsym(module, procName)));
}

extern "C" BOOL WINAPI FreeLibrary(HMODULE module)
{
    return dlclose(module) == 0;
}

/* Binds the provider by the module's own load notification; false when it did not bind. */
static bool BindProvider(const char *path)
{
    providerPath = path;
    DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
    void *library = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) {
        return false;
    }
    dlclose(library);
    return true;
}

/* ---- measured calls ------------------------------------------------------------------- */

enum CallKind { CALL_CREATE, CALL_INITIALIZE, CALL_STEP, CALL_CLEANUP };

struct MeasuredCall {
    CallKind kind;
    jlong handle;
    jint packageSelector;
    jbyteArray input;
    /* results */
    jlong createdHandle;
    jbyteArray output;
    uintptr_t entryAddress;
};

enum { PAINTED_STACK_SIZE = 1024 * 1024, PAINT = 0xA5 };

static unsigned char *paintedStack;

static void *RunMeasuredCall(void *argument)
{
    MeasuredCall *call = static_cast<MeasuredCall *>(argument);
    volatile unsigned char marker = 0;
    call->entryAddress = (uintptr_t)&marker;
    JNIEnv *env = &fakeEnv;
    countingHeap = true;
    switch (call->kind) {
    case CALL_CREATE:
        call->createdHandle = Java_com_tarqo_util_UtilType2SecurityContext_nativeCreate(env, nullptr);
        break;
    case CALL_INITIALIZE:
        Java_com_tarqo_util_UtilType2SecurityContext_nativeInitialize2(
            env, nullptr, call->handle, reinterpret_cast<jstring>(&servicePrincipal),
            call->packageSelector);
        break;
    case CALL_STEP:
        call->output = Java_com_tarqo_util_UtilType2SecurityContext_nativeGetSecurityToken(
            env, nullptr, call->handle, call->input);
        break;
    case CALL_CLEANUP:
        Java_com_tarqo_util_UtilType2SecurityContext_nativeCleanup(env, nullptr, call->handle);
        break;
    }
    countingHeap = false;
    return nullptr;
}

/* Runs the call on a painted stack; prints its stack high-water mark and heap calls. */
static bool Measure(const char *name, MeasuredCall *call)
{
    memset(paintedStack, PAINT, PAINTED_STACK_SIZE);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstack(&attributes, paintedStack, PAINTED_STACK_SIZE);
    heapAllocations = 0;
    heapReleases = 0;
    exceptionPending = false;
    pthread_t thread;
    if (pthread_create(&thread, &attributes, RunMeasuredCall, call) != 0) {
        fprintf(stderr, "stepharness: pthread_create failed\n");
        return false;
    }
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    size_t untouched = 0;
    while (untouched < PAINTED_STACK_SIZE && paintedStack[untouched] == PAINT) {
        untouched++;
    }
    long used = (long)(call->entryAddress - (uintptr_t)(paintedStack + untouched));
    printf("%s\t%ld\t%ld\t%ld\t%s\n", name, used, heapAllocations, heapReleases,
           exceptionPending ? exceptionText : "ok");
    return !exceptionPending;
}

static void SetServicePrincipal(const char *name)
{
    size_t length = strlen(name);
    if (length > sizeof servicePrincipal.units / sizeof(jchar)) {
        length = sizeof servicePrincipal.units / sizeof(jchar);
    }
    for (size_t i = 0; i < length; i++) {
        servicePrincipal.units[i] = (jchar)(unsigned char)name[i];
    }
    servicePrincipal.length = (jsize)length;
}

/* The accept between the two steps: the acceptor's reply in the pool's last array. */
static bool AcceptInto(jbyteArray tokenArray, StaticByteArray *reply)
{
    const StaticByteArray *token = reinterpret_cast<const StaticByteArray *>(tokenArray);
    gss_buffer_desc answer;
    OM_uint32 minor = 0;
    OM_uint32 major = AcceptClientToken(token->data, (size_t)token->length, &answer, &minor);
    bool ok = !GSS_ERROR(major) && answer.length <= sizeof reply->data;
    if (!ok) {
        char text[512];
        DescribeGssStatus(major, minor, text, sizeof text);
        fprintf(stderr, "stepharness: accept failed: %s\n", text);
    } else {
        reply->length = (jsize)answer.length;
        memcpy(reply->data, answer.value, answer.length);
    }
    gss_release_buffer(&minor, &answer);
    return ok;
}

/* krb5 contexts: the program's krb5_init_context stands in front of libkrb5's for every caller
 * (MIT's GSSAPI library makes one for most of its krb5 calls); those made while a module call
 * runs are the client's. */
static long contextsInClient = 0;
static long contextsAll = 0;
static bool inClient = false;

extern "C" __attribute__((visibility("default"))) krb5_error_code
krb5_init_context(krb5_context *context)
{
    typedef krb5_error_code (*InitContext)(krb5_context *);
    static InitContext real = (InitContext)dlsym(RTLD_NEXT, "krb5_init_context");
    ++contextsAll;
    if (inClient) {
        ++contextsInClient;
    }
    return real != nullptr ? real(context) : KRB5_CONFIG_CANTOPEN;
}

/* Whole logons through the module's exported functions, on this thread. */
static bool RunLogons(jint packageSelector, long count)
{
    JNIEnv *env = &fakeEnv;
    StaticByteArray *reply = &arrayPool[3];
    for (long i = 0; i < count; i++) {
        nextPoolArray = 0;
        exceptionPending = false;
        inClient = true;
        jlong handle = Java_com_tarqo_util_UtilType2SecurityContext_nativeCreate(env, nullptr);
        Java_com_tarqo_util_UtilType2SecurityContext_nativeInitialize2(
            env, nullptr, handle, reinterpret_cast<jstring>(&servicePrincipal), packageSelector);
        jbyteArray token = exceptionPending ? nullptr
            : Java_com_tarqo_util_UtilType2SecurityContext_nativeGetSecurityToken(env, nullptr, handle,
                                                                                  nullptr);
        inClient = false;
        bool ok = !exceptionPending && token != nullptr && AcceptInto(token, reply);
        inClient = true;
        if (ok && reply->length > 0) {
            Java_com_tarqo_util_UtilType2SecurityContext_nativeGetSecurityToken(
                env, nullptr, handle, reinterpret_cast<jbyteArray>(reply));
        }
        ok = ok && !exceptionPending;
        Java_com_tarqo_util_UtilType2SecurityContext_nativeCleanup(env, nullptr, handle);
        inClient = false;
        if (!ok) {
            fprintf(stderr, "stepharness: logon %ld failed: %s\n", i,
                    exceptionPending ? exceptionText : "no token");
            return false;
        }
    }
    if (count > 0) {
        printf("CONTEXTS\t%.1f\t%.1f\n", (double)contextsInClient / count,
               (double)contextsAll / count);
    }
    return true;
}

int main(int argc, char **argv)
{
    if (argc != 3 && argc != 5 && argc != 6) {
        fprintf(stderr, "usage: stepharness PROVIDER TOKEN_LENGTH [SPN PACKAGE [LOGONS]]\n");
        return 2;
    }
    bool realProvider = argc >= 5;
    setenv("TQ_BENCH_TOKEN_LENGTH", argv[2], 1);
    BuildFakeEnv();
    SetServicePrincipal(realProvider ? argv[3] : "postgres/localhost");
    jint packageSelector = realProvider ? (jint)atoi(argv[4]) : 3;
    if (!BindProvider(argv[1])) {
        return 1;
    }
    if (argc == 6) {
        return RunLogons(packageSelector, atol(argv[5])) ? 0 : 1;
    }
    paintedStack = static_cast<unsigned char *>(mmap(nullptr, PAINTED_STACK_SIZE,
                                                     PROT_READ | PROT_WRITE,
                                                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (paintedStack == MAP_FAILED) {
        return 1;
    }

    /* Warm the provider up once, so that one-time setup of its own is not counted. */
    MeasuredCall warm = {CALL_CREATE, 0, packageSelector, nullptr, 0, nullptr, 0};
    RunMeasuredCall(&warm);
    MeasuredCall warmInit = {CALL_INITIALIZE, warm.createdHandle, packageSelector, nullptr, 0,
                             nullptr, 0};
    RunMeasuredCall(&warmInit);
    MeasuredCall warmStep = {CALL_STEP, warm.createdHandle, packageSelector, nullptr, 0, nullptr, 0};
    RunMeasuredCall(&warmStep);
    MeasuredCall warmCleanup = {CALL_CLEANUP, warm.createdHandle, packageSelector, nullptr, 0,
                                nullptr, 0};
    RunMeasuredCall(&warmCleanup);

    MeasuredCall create = {CALL_CREATE, 0, packageSelector, nullptr, 0, nullptr, 0};
    bool ok = Measure("nativeCreate", &create);
    jlong handle = create.createdHandle;
    MeasuredCall initialize = {CALL_INITIALIZE, handle, packageSelector, nullptr, 0, nullptr, 0};
    ok = ok && Measure("nativeInitialize2", &initialize);
    MeasuredCall first = {CALL_STEP, handle, packageSelector, nullptr, 0, nullptr, 0};
    ok = ok && Measure("first step", &first);

    /* The continuing step: the acceptor's reply with the real provider, else a small token. */
    StaticByteArray *reply = &arrayPool[3];
    nextPoolArray = 0;
    reply->length = 64;
    memset(reply->data, 0x5A, 64);
    if (ok && realProvider && first.output != nullptr) {
        ok = AcceptInto(first.output, reply);
    }
    if (ok && reply->length > 0) {
        MeasuredCall next = {CALL_STEP, handle, packageSelector,
                             reinterpret_cast<jbyteArray>(reply), 0, nullptr, 0};
        ok = Measure("continuing step", &next);
    }
    MeasuredCall cleanup = {CALL_CLEANUP, handle, packageSelector, nullptr, 0, nullptr, 0};
    ok = Measure("nativeCleanup", &cleanup) && ok;
    return ok ? 0 : 1;
}
