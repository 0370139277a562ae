/*
 * libFuzzer target over the Linux module bound to the real GSSAPI provider. The first input
 * byte chooses what the rest is:
 *   0, 1, 2  a server token fed into the continuation step of an NTLM, Kerberos or Negotiate
 *            context that a real first step started;
 *   3        a service principal name (UTF-16 units) given to nativeInitialize2, followed by a
 *            first step and a continuation with an empty-looking token.
 * Every step must end in a token, null, or a Java exception, with the fake VM seeing no
 * misuse. The realm's environment (KRB5_CONFIG, KRB5CCNAME, NTLM_USER_FILE) comes from the
 * caller.
 */
#include "fakejni.h"
#include "utiltype2securitycontext.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const jint SELECTORS[] = {2, 3, 1};

static void CheckVm(FakeJvm *jvm)
{
    FakeJvmCheckReleased(jvm);
    if (!jvm->violations.empty()) {
        fprintf(stderr, "JNI misuse: %s\n", jvm->violations[0].c_str());
        abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    FakeJvm *jvm = FakeJvmCreate();
    JNIEnv *env = &jvm->env;
    uint8_t mode = data[0] % 4;
    data++;
    size--;

    jlong handle = Java_com_tarqo_util_UtilType2SecurityContext_nativeCreate(env, nullptr);
    if (handle == 0) {
        abort(); /* nothing here can run out of memory */
    }
    std::u16string name = u"HTTP/localhost";
    jint selector = mode < 3 ? SELECTORS[mode] : 3;
    if (mode == 3) {
        name.assign(size / 2, u'\0');
        memcpy(&name[0], data, (size / 2) * 2);
        selector = size > 0 ? SELECTORS[data[size - 1] % 3] : 3;
    }
    Java_com_tarqo_util_UtilType2SecurityContext_nativeInitialize2(
        env, nullptr, handle, FakeJvmNewString(jvm, name), selector);
    if (!jvm->exceptionPending) {
        jbyteArray first =
            Java_com_tarqo_util_UtilType2SecurityContext_nativeGetSecurityToken(env, nullptr, handle, nullptr);
        (void)first;
    }
    if (!jvm->exceptionPending) {
        std::vector<jbyte> token;
        if (mode < 3) {
            token.assign((const jbyte *)data, (const jbyte *)data + size);
        } else {
            token.assign(1, 0);
        }
        jbyteArray next = Java_com_tarqo_util_UtilType2SecurityContext_nativeGetSecurityToken(
            env, nullptr, handle, FakeJvmNewByteArray(jvm, token));
        (void)next;
    }
    FakeJvmClearException(jvm);
    Java_com_tarqo_util_UtilType2SecurityContext_nativeCleanup(env, nullptr, handle);
    FakeJvmClearException(jvm);
    CheckVm(jvm);
    FakeJvmDestroy(jvm);
    return 0;
}
