/*
 * The fixture every host suite starts from: a fresh stand-in VM, loader and provider, the
 * module's load notification delivered, and at the end a check that the VM saw no misuse and
 * that every pointer obtained from it was released.
 */
#ifndef TESTBED_MODULEFIXTURE_H
#define TESTBED_MODULEFIXTURE_H

#include "fakejni.h"
#include "fakeloader.h"
#include "fakeprovider.h"
#include "faultinjection.h"
#include "handleregistry.h"
#include "jdbcauth.h"
#include "utiltype2securitycontext.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#define JNI_METHOD(name) Java_com_tarqo_util_UtilType2SecurityContext_##name

inline std::vector<jbyte> Bytes(const std::string &text)
{
    return std::vector<jbyte>(text.begin(), text.end());
}

inline std::vector<jbyte> Bytes(const std::vector<unsigned char> &bytes)
{
    return std::vector<jbyte>(bytes.begin(), bytes.end());
}

/* A scripted provider step: this status, this token. */
inline FakeStep StepOf(SECURITY_STATUS status, const std::string &token)
{
    FakeStep step;
    step.status = status;
    step.token.assign(token.begin(), token.end());
    return step;
}

/* The module's globals as a fresh load finds them. */
inline void ResetModuleGlobals(void)
{
    memset(&SecurityProviderTable, 0, sizeof SecurityProviderTable);
    providerLibrary = nullptr;
    legacyProvider = 0;
}

class ModuleTest : public ::testing::Test {
protected:
    FakeJvm *jvm = nullptr;
    JNIEnv *env = nullptr;
    jclass receiver = nullptr;
    bool attached = false;

    /* Suites that script the loader first override this and attach themselves. */
    virtual bool AttachOnSetUp() { return true; }

    void SetUp() override
    {
        FakeLoaderReset();
        FakeProviderReset();
        ResetModuleGlobals();
        jvm = FakeJvmCreate();
        env = &jvm->env;
        if (AttachOnSetUp()) {
            Attach();
        }
    }

    void TearDown() override
    {
        AllocationFaultsDisarm();
        FakeJvmCheckReleased(jvm);
        for (const std::string &violation : jvm->violations) {
            ADD_FAILURE() << "JNI misuse: " << violation;
        }
        if (attached) {
            DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
        }
        FakeJvmDestroy(jvm);
    }

    void Attach()
    {
        EXPECT_EQ(TRUE, DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr));
        attached = true;
    }

    jlong Create()
    {
        jlong handle = JNI_METHOD(nativeCreate)(env, receiver);
        EXPECT_FALSE(jvm->exceptionPending) << jvm->pendingClass << ": " << jvm->pendingMessage;
        return handle;
    }

    void Initialize(jlong handle, const std::u16string &name, jint selector)
    {
        JNI_METHOD(nativeInitialize2)(env, receiver, handle, FakeJvmNewString(jvm, name), selector);
    }

    jbyteArray Step(jlong handle, jbyteArray input)
    {
        return JNI_METHOD(nativeGetSecurityToken)(env, receiver, handle, input);
    }

    jbyteArray Step2(jlong handle, jbyteArray input, jint requirements)
    {
        return JNI_METHOD(nativeGetSecurityToken2)(env, receiver, handle, input, requirements);
    }

    void Cleanup(jlong handle)
    {
        JNI_METHOD(nativeCleanup)(env, receiver, handle);
    }

    /* A record initialised for Kerberos with a successful acquisition. */
    jlong CreateInitialized(const std::u16string &name = u"postgres/db.example.com")
    {
        jlong handle = Create();
        Initialize(handle, name, 3);
        ExpectNoException();
        return handle;
    }

    jbyteArray Array(const std::vector<jbyte> &bytes)
    {
        return FakeJvmNewByteArray(jvm, bytes);
    }

    NativeSecurityContext *Record(jlong handle)
    {
        return (NativeSecurityContext *)AddressFromHandle(handle);
    }

    void ExpectNoException()
    {
        EXPECT_FALSE(jvm->exceptionPending) << jvm->pendingClass << ": " << jvm->pendingMessage;
    }

    /* Expects exactly this exception pending, then clears it as Java's catch would. */
    void ExpectException(const std::string &className, const std::string &message)
    {
        EXPECT_TRUE(jvm->exceptionPending);
        EXPECT_EQ(className, jvm->pendingClass);
        EXPECT_EQ(message, jvm->pendingMessage);
        FakeJvmClearException(jvm);
    }

    size_t CallsOf(const std::string &name)
    {
        size_t count = 0;
        for (const std::string &call : jvm->calls) {
            count += call == name ? 1 : 0;
        }
        return count;
    }
};

#endif
