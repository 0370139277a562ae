/*
 * The fake VM: a Java VM for the module's native methods, as a JNIEnv that implements just the
 * JNI functions the module calls, holds fake strings and byte arrays, fails chosen host calls, and
 * records every misuse (a call while an exception is pending, an element or character pointer
 * released twice, with a mode other than 0, or never released). Every other JNI function traps.
 */
#ifndef TESTBED_FAKEJNI_H
#define TESTBED_FAKEJNI_H

#include <jni.h>

#include <map>
#include <string>
#include <vector>

enum FakeObjectKind { FAKE_CLASS = 1, FAKE_STRING, FAKE_BYTE_ARRAY, FAKE_THROWABLE };

struct FakeObject {
    FakeObjectKind kind;
    std::string className;     /* FAKE_CLASS, FAKE_THROWABLE */
    std::u16string units;      /* FAKE_STRING */
    std::vector<jbyte> bytes;  /* FAKE_BYTE_ARRAY */
};

/* How a host call that is made to fail fails. */
enum FakeFaultMode {
    FAULT_NONE = 0,
    FAULT_NULL_WITH_EXCEPTION,    /* null result, an OutOfMemoryError left pending by the VM */
    FAULT_NULL_WITHOUT_EXCEPTION  /* null result and nothing pending */
};

/* One pointer handed out by GetStringChars or Get<ByteArrayElements, not yet released. */
struct FakeOutstandingGet {
    std::string call;
    FakeObject *object;
};

struct FakeJvm {
    JNIEnv env; /* first member: the functions receive its address */
    JNINativeInterface_ functions;

    std::vector<FakeObject *> objects;
    std::map<const void *, FakeOutstandingGet> outstanding;

    /* The exception pending in the VM, if any. */
    bool exceptionPending = false;
    std::string pendingClass;
    std::string pendingMessage;

    /* Every host call made, in order, by JNI function name. */
    std::vector<std::string> calls;
    /* Misuses of the interface; a correct module leaves this empty. */
    std::vector<std::string> violations;

    /* Per-name faults: fail the nth call (1-based) of that name. */
    std::map<std::string, std::pair<int, FakeFaultMode>> faults;
    std::map<std::string, int> callCounts;
    /* A fault on the nth failable host call of any name (0: none). */
    int failFailableCall = 0;
    FakeFaultMode failFailableMode = FAULT_NONE;
    int failableCount = 0;
};

/* Makes a fake VM; FakeJvmDestroy frees it with everything it holds. */
FakeJvm *FakeJvmCreate(void);
void FakeJvmDestroy(FakeJvm *jvm);

jstring FakeJvmNewString(FakeJvm *jvm, const std::u16string &units);
jbyteArray FakeJvmNewByteArray(FakeJvm *jvm, const std::vector<jbyte> &bytes);
FakeObject *FakeJvmObject(jobject object);
std::vector<jbyte> FakeJvmBytes(jbyteArray array);

/* Fails the nth call (1-based) of the named JNI function. */
void FakeJvmFailCall(FakeJvm *jvm, const std::string &name, int nth, FakeFaultMode mode);

/* Clears the pending exception, as Java's catch would. */
void FakeJvmClearException(FakeJvm *jvm);

/* Adds "not released" violations for every pointer still outstanding. */
void FakeJvmCheckReleased(FakeJvm *jvm);

/* Host calls that can fail with a null result. */
bool FakeJvmIsFailableCall(const std::string &name);

#endif
