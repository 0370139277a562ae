/*
 * The fake VM: a Java VM for the module's native methods, as a JNIEnv that implements the JNI
 * functions of strings, byte arrays and exceptions that a native method like the module's may
 * call, holds fake strings and byte arrays, fails chosen host calls, and holds the module to the
 * JNI rules, recording every misuse:
 *   - a call other than the exception and release calls while an exception is pending;
 *   - a character or element pointer released twice, with another object, or with an unknown
 *     mode; one still held when a native method returns (FakeJvmCheckReturned) or at the end;
 *   - elements given back with JNI_ABORT after they were written: a VM that copies drops the
 *     writes, one that pins the array keeps them (a checksum taken when they were handed out
 *     tells; a copy that was wiped whole counts as not written);
 *   - a copy of an array's bytes that the VM frees unwiped (a release with mode 0 frees its copy
 *     as it is): token bytes are secret, and no copy of them may be left in the VM's heap;
 *   - a region call outside the array (it raises ArrayIndexOutOfBoundsException, as a VM does).
 * By default the fake copies, as HotSpot does; `pinArrays` makes it hand out the array's own
 * storage instead. Every other JNI function traps.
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

/* One pointer handed out by GetStringChars or GetByteArrayElements, not yet released. */
struct FakeOutstandingGet {
    std::string call;
    FakeObject *object;
    bool pinned = false;        /* the array's own storage, not a copy */
    size_t length = 0;          /* elements: how many */
    unsigned long long checksum = 0; /* elements: of their contents when handed out */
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

    /* Byte array elements are the array's own storage (a pinning VM) instead of a copy. */
    bool pinArrays = false;
    /* The contents of every copy of an array's bytes, as the VM freed it. */
    std::vector<std::vector<jbyte>> freedCopies;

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

/* The fake VM behind an environment it made. */
FakeJvm *FakeJvmOf(JNIEnv *env);

/* Adds "not released" violations for every pointer still outstanding. */
void FakeJvmCheckReleased(FakeJvm *jvm);

/* At the return of the named native method: adds a violation for every pointer it still holds. */
void FakeJvmCheckReturned(FakeJvm *jvm, const char *method);

/* Host calls that can fail with a null result. */
bool FakeJvmIsFailableCall(const std::string &name);

#endif
