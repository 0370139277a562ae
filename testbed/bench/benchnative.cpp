/*
 * Native methods of com.tarqo.bench.BenchNative: the floor that a token step is measured
 * against, the shared GSSAPI acceptor, the C logons run inside the VM (with their client's thread
 * CPU time), and the process's heap in use.
 *
 * The floor makes the JNI calls and wipes the module's token step makes around its provider
 * call, and nothing else: the input's elements are taken, wiped when the VM gave a copy and given
 * back with JNI_ABORT; the token goes from an area on the stack (as big as the module's) into a
 * new array through SetByteArrayRegion, and the area's produced bytes are wiped.
 */
#include "benchacceptor.h"
#include "gsslogon.h"

#include <gssapi/gssapi_krb5.h>

#include <jni.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>

static jsize floorTokenLength = 725;
static const size_t floorArea = 12288; /* the module's token area on the stack */

__attribute__((constructor)) static void ReadTokenLength(void)
{
    const char *text = getenv("TQ_BENCH_TOKEN_LENGTH");
    if (text != nullptr && *text != 0) {
        floorTokenLength = (jsize)strtoul(text, nullptr, 10);
    }
    if (floorTokenLength > (jsize)floorArea) {
        floorTokenLength = (jsize)floorArea;
    }
}

static void ThrowRuntime(JNIEnv *env, const char *message)
{
    jclass runtime = env->FindClass("java/lang/RuntimeException");
    if (runtime != nullptr) {
        env->ThrowNew(runtime, message);
    }
}

extern "C" JNIEXPORT jbyteArray JNICALL
Java_com_tarqo_bench_BenchNative_floorStep(JNIEnv *env, jclass, jlong handle, jbyteArray input)
{
    if (handle == 0) {
        return nullptr;
    }
    jsize inputLength = input != nullptr ? env->GetArrayLength(input) : 0;
    if (inputLength > 0) {
        jboolean copied = JNI_FALSE;
        jbyte *bytes = env->GetByteArrayElements(input, &copied);
        if (bytes == nullptr) {
            return nullptr;
        }
        if (copied == JNI_TRUE) {
            explicit_bzero(bytes, (size_t)inputLength);
        }
        env->ReleaseByteArrayElements(input, bytes, JNI_ABORT);
    }
    unsigned char area[floorArea];
    jbyteArray result = env->NewByteArray(floorTokenLength);
    if (result != nullptr) {
        env->SetByteArrayRegion(result, 0, floorTokenLength, (const jbyte *)area);
    }
    explicit_bzero(area, (size_t)floorTokenLength);
    return result;
}

extern "C" JNIEXPORT jbyteArray JNICALL
Java_com_tarqo_bench_BenchNative_acceptToken(JNIEnv *env, jclass, jbyteArray token)
{
    jsize length = env->GetArrayLength(token);
    jbyte *bytes = env->GetByteArrayElements(token, nullptr);
    if (bytes == nullptr) {
        return nullptr;
    }
    gss_buffer_desc reply;
    OM_uint32 minor = 0;
    OM_uint32 major = AcceptClientToken(bytes, (size_t)length, &reply, &minor);
    env->ReleaseByteArrayElements(token, bytes, JNI_ABORT);
    if (GSS_ERROR(major)) {
        char text[512];
        DescribeGssStatus(major, minor, text, sizeof text);
        ThrowRuntime(env, text);
        return nullptr;
    }
    jbyteArray result = env->NewByteArray((jsize)reply.length);
    if (result != nullptr && reply.length != 0) {
        env->SetByteArrayRegion(result, 0, (jsize)reply.length, (const jbyte *)reply.value);
    }
    gss_release_buffer(&minor, &reply);
    return result;
}

/* The C rows' kept clients, one per thread and mechanism, made at a thread's first kept logon. */
struct KeptClients {
    GssClient kerberos, spnego;
    ~KeptClients()
    {
        CloseGssClient(&kerberos);
        CloseGssClient(&spnego);
    }
};

extern "C" JNIEXPORT jlong JNICALL Java_com_tarqo_bench_BenchNative_gssClientLogon(JNIEnv *env,
                                                                                 jclass,
                                                                                 jboolean spnego,
                                                                                 jboolean keep)
{
    static thread_local KeptClients kept;
    gss_OID mechanism = spnego ? &SpnegoMechanism : (gss_OID)gss_mech_krb5;
    GssClient *client = nullptr;
    char error[512];
    if (keep) {
        client = spnego ? &kept.spnego : &kept.kerberos;
        if (client->credential == GSS_C_NO_CREDENTIAL &&
            !OpenGssClient(client, mechanism, error, sizeof error)) {
            ThrowRuntime(env, error);
            return 0;
        }
    }
    long long nanos = 0;
    if (!RunGssLogon(mechanism, client, &nanos, error, sizeof error)) {
        ThrowRuntime(env, error);
        return 0;
    }
    return (jlong)nanos;
}

extern "C" JNIEXPORT jlong JNICALL Java_com_tarqo_bench_BenchNative_mallocInUse(JNIEnv *, jclass)
{
    struct mallinfo2 info = mallinfo2();
    return (jlong)(info.uordblks + info.hblkhd);
}
