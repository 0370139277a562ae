/*
 * The fixture every host suite starts from: a fresh fake VM, loader and provider, the module's
 * load notification delivered, and at the end the strict checks that every test gets without
 * asking: the VM saw no misuse (the fake VM holds the JNI rules, fakejni.h) and every pointer
 * obtained from it was released before the export that obtained it returned; the provider's
 * books are in order (FakeProviderAudit: no misuse, nothing held but the leftovers the test
 * named); and, after the unload notification, the module holds no allocation.
 */
#ifndef TESTBED_MODULEFIXTURE_H
#define TESTBED_MODULEFIXTURE_H

#include "fakejni.h"
#include "fakeloader.h"
#include "fakeprovider.h"
#include "faultinjection.h"
#include "dllmain.h"
#include "tokenstep.h"
#include "utiltype2securitycontext.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

/* An export called as the VM calls it; at its return, the fake VM of the environment it was
 * given checks that it holds none of the VM's pointers any more. */
template <typename Result, typename... Arguments> struct CheckedExport {
    Result(JNICALL *function)(JNIEnv *, Arguments...);
    const char *name;

    Result operator()(JNIEnv *env, Arguments... arguments) const
    {
        struct AtReturn {
            JNIEnv *env;
            const char *name;
            ~AtReturn() { FakeJvmCheckReturned(FakeJvmOf(env), name); }
        } atReturn{env, name};
        return function(env, arguments...);
    }
};

template <typename Result, typename... Arguments>
CheckedExport<Result, Arguments...> CheckReturnOf(Result(JNICALL *function)(JNIEnv *, Arguments...),
                                                  const char *name)
{
    return CheckedExport<Result, Arguments...>{function, name};
}

#define JNI_METHOD(name) CheckReturnOf(&Java_com_tarqo_util_UtilType2SecurityContext_##name, #name)

inline std::vector<jbyte> Bytes(const std::string &text)
{
    return std::vector<jbyte>(text.begin(), text.end());
}

inline std::vector<jbyte> Bytes(const std::vector<unsigned char> &bytes)
{
    return std::vector<jbyte>(bytes.begin(), bytes.end());
}

/* One scripted step of the fake provider: this status, this token. */
inline FakeStep StepOf(SECURITY_STATUS status, const std::string &token)
{
    FakeStep step;
    step.status = status;
    step.token.assign(token.begin(), token.end());
    return step;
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
        AllocationTrackingStart();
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
            Detach();
        }
        FakeJvmDestroy(jvm);
        ExpectProviderBooksInOrder();
        FakeProviderReset(); /* frees the buffers it still holds, the expected leftovers too */
        EXPECT_EQ(0u, AllocationFaultsLive()) << "module allocations still held after unload";
        EXPECT_FALSE(AllocationTrackingOverflowed());
    }

    void Attach()
    {
        EXPECT_EQ(TRUE, DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr));
        attached = true;
    }

    /* An explicit unload: the binding is released and the set gives its storage back. */
    void Detach()
    {
        EXPECT_EQ(TRUE, DllMain(nullptr, DLL_PROCESS_DETACH, nullptr));
        attached = false;
    }

    void ExpectProviderBooksInOrder()
    {
        for (const std::string &fault : FakeProviderAudit()) {
            ADD_FAILURE() << "provider: " << fault;
        }
    }

    /* Runs the call on a thread of its own and waits for it. A call that has not returned
     * within the limit has hung (a spin, a lock never given back): the test program stops
     * there, with that failure, since the call still holds what it holds. */
    void ExpectReturnsWithin(int seconds, const char *what, const std::function<void()> &call)
    {
        std::promise<void> returned;
        std::future<void> done = returned.get_future();
        std::thread caller([&] {
            call();
            returned.set_value();
        });
        if (done.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
            fprintf(stderr, "FAILED: %s did not return within %d s\n", what, seconds);
            fflush(stderr);
            _exit(1);
        }
        caller.join();
    }

    /* What a record looks like from outside: the binding as the exports show it. */
    struct ObservedBinding {
        bool bound;  /* the provider's acquisition is reached */
        bool legacy; /* a null name is accepted and NTLM is asked for */
    };

    /* Drives one record through the exports and reads the binding off what happens. */
    ObservedBinding ObserveBinding()
    {
        size_t acquires = fakeProvider.acquireCalls.size();
        jlong handle = Create();
        /* Only the NT 4.0 provider leaves the name alone, so only it accepts a null one. */
        JNI_METHOD(nativeInitialize2)(env, receiver, handle, nullptr, 3);
        ObservedBinding seen;
        seen.legacy = jvm->pendingClass != "java/lang/NullPointerException";
        FakeJvmClearException(jvm);
        if (!seen.legacy) {
            Initialize(handle, u"HTTP/probe", 3);
            FakeJvmClearException(jvm);
        }
        seen.bound = fakeProvider.acquireCalls.size() != acquires;
        if (seen.bound && seen.legacy) {
            EXPECT_TRUE(fakeProvider.acquireCalls.back().package == u"NTLM");
        }
        Cleanup(handle);
        FakeJvmClearException(jvm);
        return seen;
    }

    /* Has the loader report Windows NT 4.0 and loads the module again, so that it binds the
     * legacy provider. */
    void AttachAsWindowsNt4()
    {
        if (attached) {
            Detach();
        }
        fakeLoader.majorVersion = 4;
        fakeLoader.minorVersion = 0;
        Attach();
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

    /* Never inlined, so that steps made from one test body run at one stack depth, where a
     * step can see what the step before it left in the token area. */
    __attribute__((noinline)) jbyteArray Step(jlong handle, jbyteArray input)
    {
        return JNI_METHOD(nativeGetSecurityToken)(env, receiver, handle, input);
    }

    __attribute__((noinline)) jbyteArray Step2(jlong handle, jbyteArray input, jint requirements)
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
