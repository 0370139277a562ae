/* The fake VM's JNI functions, its objects and its misuse checks (fakejni.h). */
#include "fakejni.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <utility>

// Stands in for a Java VM so that native code can be run and its use of JNI checked. FakeJvmCreate
// fills a function table with traps and then with the supported calls, each of which passes
// through EnterCall, where it is recorded, checked against a pending exception and matched with
// any planned failure. Buffers handed out are noted in outstanding until their release, which
// compares them with that note. Misuse is collected as text in violations, and the run goes on;
// FakeJvmDestroy frees the objects and the buffers still held.
static FakeJvm *JvmOf(JNIEnv *env)
{
    // The cast holds only while env sits at the very start of FakeJvm.
    return reinterpret_cast<FakeJvm *>(env);
}

FakeJvm *FakeJvmOf(JNIEnv *env)
{
    return JvmOf(env);
}

/* FNV-1a over the bytes: what a release compares with what was handed out. */
static unsigned long long Checksum(const jbyte *bytes, size_t length)
{
    unsigned long long hash = 1469598103934665603ull;
    for (size_t i = 0; i < length; i++) {
        hash = (hash ^ (unsigned char)bytes[i]) * 1099511628211ull;
    }
    return hash;
}

// A length of zero counts as wiped, so an empty array's copy is not reported on release.
static bool IsWiped(const jbyte *bytes, size_t length)
{
    for (size_t i = 0; i < length; i++) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

// References are plain FakeObject pointers in disguise. Nothing is checked here; the JNI functions
// call IsKind before they read through one.
FakeObject *FakeJvmObject(jobject object)
{
    return reinterpret_cast<FakeObject *>(object);
}

static FakeObject *NewObject(FakeJvm *jvm, FakeObjectKind kind)
{
    FakeObject *object = new FakeObject();
    object->kind = kind;
    // The list owns the object until FakeJvmDestroy, so a reference stays valid for as long as the
    // fake VM does.
    jvm->objects.push_back(object);
    return object;
}

static void AddViolation(FakeJvm *jvm, const std::string &text)
{
    jvm->violations.push_back(text);
}

// These are the calls that act on a planned failure, and the ones counted together in
// failableCount.
bool FakeJvmIsFailableCall(const std::string &name)
{
    return name == "FindClass" || name == "GetStringChars" || name == "NewByteArray" ||
           name == "GetByteArrayElements";
}

/* Records the call, checks that it is allowed now, and tells how it is to fail, if at all. */
static FakeFaultMode EnterCall(FakeJvm *jvm, const char *name, bool allowedWhilePending)
{
    jvm->calls.push_back(name);
    if (jvm->exceptionPending && !allowedWhilePending) {
        AddViolation(jvm, std::string(name) + " called while " + jvm->pendingClass + " is pending");
    }
    // Counts start at 1 and include calls that go on to fail or are misused, since the count is
    // taken before the arguments are looked at.
    int count = ++jvm->callCounts[name];
    FakeFaultMode mode = FAULT_NONE;
    auto fault = jvm->faults.find(name);
    // Only the nth call fails: with 2 set for NewByteArray, the first and third calls succeed.
    if (fault != jvm->faults.end() && fault->second.first == count) {
        mode = fault->second.second;
    }
    if (FakeJvmIsFailableCall(name)) {
        jvm->failableCount++;
        // This plan counts across all failable calls, and 0 turns it off. With failFailableCall at
        // 3, the sequence FindClass, ExceptionCheck, GetStringChars, NewByteArray fails at
        // NewByteArray, because ExceptionCheck is not counted. It overrides a mode chosen by name
        // above.
        if (jvm->failFailableCall != 0 && jvm->failableCount == jvm->failFailableCall) {
            mode = jvm->failFailableMode;
        }
    }
    return mode;
}

static void FailWith(FakeJvm *jvm, FakeFaultMode mode, const char *exceptionClass)
{
    // Any other mode leaves no exception behind, so the caller sees a bare null result.
    if (mode == FAULT_NULL_WITH_EXCEPTION) {
        jvm->exceptionPending = true;
        jvm->pendingClass = exceptionClass;
        jvm->pendingMessage = "raised by the VM";
    }
}

// Turns a null or mistyped reference into a violation; the calling function then returns a neutral
// value instead of reading through it.
static bool IsKind(FakeJvm *jvm, jobject object, FakeObjectKind kind, const char *call)
{
    if (object == nullptr) {
        AddViolation(jvm, std::string(call) + " given a null reference");
        return false;
    }
    if (FakeJvmObject(object)->kind != kind) {
        AddViolation(jvm, std::string(call) + " given an object of the wrong kind");
        return false;
    }
    return true;
}

static jclass JNICALL FakeFindClass(JNIEnv *env, const char *name)
{
    FakeJvm *jvm = JvmOf(env);
    FakeFaultMode mode = EnterCall(jvm, "FindClass", false);
    if (mode != FAULT_NONE) {
        FailWith(jvm, mode, "java/lang/NoClassDefFoundError");
        return nullptr;
    }
    FakeObject *object = NewObject(jvm, FAKE_CLASS);
    // ThrowNew reads this name back as the class of the pending exception.
    object->className = name != nullptr ? name : "";
    return reinterpret_cast<jclass>(object);
}

static jint JNICALL FakeThrowNew(JNIEnv *env, jclass clazz, const char *message)
{
    FakeJvm *jvm = JvmOf(env);
    // The returned mode is dropped, so a failure planned for ThrowNew has no effect.
    EnterCall(jvm, "ThrowNew", false);
    if (!IsKind(jvm, clazz, FAKE_CLASS, "ThrowNew")) {
        return -1;
    }
    jvm->exceptionPending = true;
    jvm->pendingClass = FakeJvmObject(clazz)->className;
    jvm->pendingMessage = message != nullptr ? message : "";
    return 0;
}

static jboolean JNICALL FakeExceptionCheck(JNIEnv *env)
{
    FakeJvm *jvm = JvmOf(env);
    // Passing true marks a call that may be made with an exception pending; the releases and
    // DeleteLocalRef do the same, so cleanup after a failure is not reported.
    EnterCall(jvm, "ExceptionCheck", true);
    return jvm->exceptionPending ? JNI_TRUE : JNI_FALSE;
}

static jthrowable JNICALL FakeExceptionOccurred(JNIEnv *env)
{
    FakeJvm *jvm = JvmOf(env);
    EnterCall(jvm, "ExceptionOccurred", true);
    if (!jvm->exceptionPending) {
        return nullptr;
    }
    // Each call makes a new object that carries only the class name, so two results for one
    // exception are different references.
    FakeObject *object = NewObject(jvm, FAKE_THROWABLE);
    object->className = jvm->pendingClass;
    return reinterpret_cast<jthrowable>(object);
}

static void JNICALL FakeExceptionClear(JNIEnv *env)
{
    FakeJvm *jvm = JvmOf(env);
    EnterCall(jvm, "ExceptionClear", true);
    FakeJvmClearException(jvm);
}

static void JNICALL FakeDeleteLocalRef(JNIEnv *env, jobject object)
{
    (void)object;
    // The call is only recorded; the object lives on until FakeJvmDestroy.
    EnterCall(JvmOf(env), "DeleteLocalRef", true);
}

static const jchar *JNICALL FakeGetStringChars(JNIEnv *env, jstring string, jboolean *isCopy)
{
    FakeJvm *jvm = JvmOf(env);
    FakeFaultMode mode = EnterCall(jvm, "GetStringChars", false);
    if (!IsKind(jvm, string, FAKE_STRING, "GetStringChars")) {
        return nullptr;
    }
    if (mode != FAULT_NONE) {
        FailWith(jvm, mode, "java/lang/OutOfMemoryError");
        return nullptr;
    }
    const std::u16string &units = FakeJvmObject(string)->units;
    /* A copy of exactly the string's units and nothing more, so that reading past them shows. */
    jchar *copy = new jchar[units.size() == 0 ? 1 : units.size()];
    // An empty string still gets a block of one unit, left unset, so the result is not null and
    // can serve as a key in outstanding.
    if (!units.empty()) {
        memcpy(copy, units.data(), units.size() * sizeof(jchar));
    }
    if (isCopy != nullptr) {
        *isCopy = JNI_TRUE;
    }
    // The release finds the buffer by its address and must name the same kind of call and the same
    // string.
    jvm->outstanding[copy] = FakeOutstandingGet{"GetStringChars", FakeJvmObject(string)};
    return copy;
}

static jsize JNICALL FakeGetStringLength(JNIEnv *env, jstring string)
{
    FakeJvm *jvm = JvmOf(env);
    EnterCall(jvm, "GetStringLength", false);
    if (!IsKind(jvm, string, FAKE_STRING, "GetStringLength")) {
        return 0;
    }
    // The length is in UTF-16 units, so a character outside the basic plane counts as 2.
    return (jsize)FakeJvmObject(string)->units.size();
}

static void JNICALL FakeReleaseStringChars(JNIEnv *env, jstring string, const jchar *chars)
{
    FakeJvm *jvm = JvmOf(env);
    EnterCall(jvm, "ReleaseStringChars", true);
    auto entry = jvm->outstanding.find(chars);
    if (entry == jvm->outstanding.end() || entry->second.call != "GetStringChars" ||
        entry->second.object != FakeJvmObject(string)) {
        // The pointer is not freed here, since nothing shows that it came from this fake VM's
        // new[].
        AddViolation(jvm, "ReleaseStringChars of characters not obtained from that string");
        return;
    }
    jvm->outstanding.erase(entry);
    delete[] chars;
}

static jsize JNICALL FakeGetArrayLength(JNIEnv *env, jarray array)
{
    FakeJvm *jvm = JvmOf(env);
    EnterCall(jvm, "GetArrayLength", false);
    if (!IsKind(jvm, array, FAKE_BYTE_ARRAY, "GetArrayLength")) {
        return 0;
    }
    return (jsize)FakeJvmObject(array)->bytes.size();
}

static jbyteArray JNICALL FakeNewByteArray(JNIEnv *env, jsize length)
{
    FakeJvm *jvm = JvmOf(env);
    FakeFaultMode mode = EnterCall(jvm, "NewByteArray", false);
    if (length < 0) {
        AddViolation(jvm, "NewByteArray with a negative length");
        return nullptr;
    }
    if (mode != FAULT_NONE) {
        FailWith(jvm, mode, "java/lang/OutOfMemoryError");
        return nullptr;
    }
    FakeObject *object = NewObject(jvm, FAKE_BYTE_ARRAY);
    object->bytes.assign((size_t)length, 0);
    return reinterpret_cast<jbyteArray>(object);
}

static jbyte *JNICALL FakeGetByteArrayElements(JNIEnv *env, jbyteArray array, jboolean *isCopy)
{
    FakeJvm *jvm = JvmOf(env);
    FakeFaultMode mode = EnterCall(jvm, "GetByteArrayElements", false);
    if (!IsKind(jvm, array, FAKE_BYTE_ARRAY, "GetByteArrayElements")) {
        return nullptr;
    }
    if (mode != FAULT_NONE) {
        FailWith(jvm, mode, "java/lang/OutOfMemoryError");
        return nullptr;
    }
    std::vector<jbyte> &bytes = FakeJvmObject(array)->bytes;
    FakeOutstandingGet get{"GetByteArrayElements", FakeJvmObject(array)};
    // Length and checksum are taken at hand-out; the release uses them to tell whether the caller
    // wrote to the elements.
    get.length = bytes.size();
    get.checksum = Checksum(bytes.data(), bytes.size());
    /* A pinning VM hands out the array itself; an empty array has no storage to hand out. */
    get.pinned = jvm->pinArrays && !bytes.empty();
    jbyte *elements = nullptr;
    if (get.pinned) {
        elements = bytes.data();
    } else {
        /* A copy of exactly the array's bytes, so that reading past them shows. */
        elements = new jbyte[bytes.empty() ? 1 : bytes.size()];
        if (!bytes.empty()) {
            memcpy(elements, bytes.data(), bytes.size());
        }
    }
    if (isCopy != nullptr) {
        *isCopy = get.pinned ? JNI_FALSE : JNI_TRUE;
    }
    jvm->outstanding[elements] = get;
    return elements;
}

static void JNICALL FakeReleaseByteArrayElements(JNIEnv *env, jbyteArray array, jbyte *elements,
                                                 jint mode)
{
    FakeJvm *jvm = JvmOf(env);
    EnterCall(jvm, "ReleaseByteArrayElements", true);
    auto entry = jvm->outstanding.find(elements);
    if (entry == jvm->outstanding.end() || entry->second.call != "GetByteArrayElements" ||
        entry->second.object != FakeJvmObject(array)) {
        AddViolation(jvm, "ReleaseByteArrayElements of elements not obtained from that array");
        return;
    }
    // Mode 0 copies back and frees, JNI_COMMIT copies back and keeps the buffer, JNI_ABORT frees
    // without copying. After any other mode the buffer stays outstanding, so a later check reports
    // it as unreleased too.
    if (mode != 0 && mode != JNI_COMMIT && mode != JNI_ABORT) {
        AddViolation(jvm, "ReleaseByteArrayElements with mode " + std::to_string((long)mode));
        return;
    }
    // This is a copy because erasing the entry below would leave a reference to it dangling.
    const FakeOutstandingGet get = entry->second;
    bool wiped = IsWiped(elements, get.length);
    bool written = Checksum(elements, get.length) != get.checksum;
    // Zeroing a copy before JNI_ABORT is allowed, as no result is lost: {1, 2} turned into {0, 0}
    // is written but also wiped. Changing it to {1, 3} is a violation. With pinned elements even
    // the zeroing is one, because it reaches the Java array itself.
    if (mode == JNI_ABORT && written && (get.pinned || !wiped)) {
        AddViolation(jvm, get.pinned ? "ReleaseByteArrayElements with JNI_ABORT of pinned elements "
                                       "that were written: the Java array was changed"
                                     : "ReleaseByteArrayElements with JNI_ABORT of elements that "
                                       "were written: the writes are lost");
    }
    std::vector<jbyte> &bytes = FakeJvmObject(array)->bytes;
    // Mode 0 copies whatever the buffer holds now, so a copy wiped beforehand would zero the Java
    // array. Pinned elements are the array and need no copying.
    if (!get.pinned && mode != JNI_ABORT && !bytes.empty()) {
        memcpy(bytes.data(), elements, bytes.size());
    }
    // The entry stays, and a further release is still due. To keep its writes and leave no bytes
    // behind, a caller of a copy can commit, wipe, and then release with JNI_ABORT.
    if (mode == JNI_COMMIT) {
        return;
    }
    jvm->outstanding.erase(entry);
    if (!get.pinned) {
        // The contents are saved before the delete, so that they can still be examined once the
        // copy is gone.
        jvm->freedCopies.emplace_back(elements, elements + get.length);
        if (!wiped) {
            AddViolation(jvm, "ReleaseByteArrayElements freed a copy of the array's bytes unwiped");
        }
        delete[] elements;
    }
}

/* A region outside the array raises ArrayIndexOutOfBoundsException, as a VM does; a correct
 * caller never asks for one. */
static bool RegionInBounds(FakeJvm *jvm, jbyteArray array, jsize start, jsize length,
                           const char *call)
{
    size_t size = FakeJvmObject(array)->bytes.size();
    // Subtracting from size avoids an overflow in start + length, and start is checked first so
    // the subtraction cannot wrap. For 10 bytes, start 8 and length 3 fail because 3 is more than
    // 2; start 10 with length 0 passes.
    if (start < 0 || length < 0 || (size_t)start > size || (size_t)length > size - (size_t)start) {
        AddViolation(jvm, std::string(call) + " outside the array");
        jvm->exceptionPending = true;
        jvm->pendingClass = "java/lang/ArrayIndexOutOfBoundsException";
        jvm->pendingMessage = "raised by the VM";
        return false;
    }
    return true;
}

static void JNICALL FakeGetByteArrayRegion(JNIEnv *env, jbyteArray array, jsize start, jsize length,
                                           jbyte *buffer)
{
    FakeJvm *jvm = JvmOf(env);
    EnterCall(jvm, "GetByteArrayRegion", false);
    if (!IsKind(jvm, array, FAKE_BYTE_ARRAY, "GetByteArrayRegion") ||
        !RegionInBounds(jvm, array, start, length, "GetByteArrayRegion")) {
        return;
    }
    // For an empty region memcpy is skipped, since the pointers involved may then be null.
    if (length > 0) {
        memcpy(buffer, FakeJvmObject(array)->bytes.data() + start, (size_t)length);
    }
}

static void JNICALL FakeSetByteArrayRegion(JNIEnv *env, jbyteArray array, jsize start, jsize length,
                                           const jbyte *buffer)
{
    FakeJvm *jvm = JvmOf(env);
    EnterCall(jvm, "SetByteArrayRegion", false);
    // After a refused region the array is left unchanged; it is never grown to fit.
    if (!IsKind(jvm, array, FAKE_BYTE_ARRAY, "SetByteArrayRegion") ||
        !RegionInBounds(jvm, array, start, length, "SetByteArrayRegion")) {
        return;
    }
    if (length > 0) {
        memcpy(FakeJvmObject(array)->bytes.data() + start, buffer, (size_t)length);
    }
}

/* Every JNI function the module has no business calling stops the run with its slot number. */
template <int Slot> static void JNICALL TrapUnexpectedCall(JNIEnv *)
{
    fprintf(stderr, "fake JNI: unexpected call of JNI function slot %d\n", Slot);
    // Flushed by hand because abort need not write out buffered streams.
    fflush(stderr);
    abort();
}

typedef void(JNICALL *TrapFunction)(JNIEnv *);

template <int... Slots>
static void FillTraps(void **slots, size_t count, std::integer_sequence<int, Slots...>)
{
    // One function is instantiated per slot, as a trap gets no argument that tells which slot was
    // called.
    static const TrapFunction traps[] = {&TrapUnexpectedCall<Slots>...};
    // Stops at the shorter of the table and the trap list, so the list may be longer than the
    // table.
    for (size_t i = 0; i < count && i < sizeof traps / sizeof traps[0]; i++) {
        slots[i] = reinterpret_cast<void *>(traps[i]);
    }
}

FakeJvm *FakeJvmCreate(void)
{
    FakeJvm *jvm = new FakeJvm();
    JNINativeInterface_ &f = jvm->functions;
    // The traps must go in first; filled in later, they would overwrite the functions assigned
    // below.
    FillTraps(reinterpret_cast<void **>(&f), sizeof f / sizeof(void *),
              std::make_integer_sequence<int, 300>());
    f.FindClass = FakeFindClass;
    f.ThrowNew = FakeThrowNew;
    f.ExceptionCheck = FakeExceptionCheck;
    f.ExceptionOccurred = FakeExceptionOccurred;
    f.ExceptionClear = FakeExceptionClear;
    f.DeleteLocalRef = FakeDeleteLocalRef;
    f.GetStringChars = FakeGetStringChars;
    f.GetStringLength = FakeGetStringLength;
    f.ReleaseStringChars = FakeReleaseStringChars;
    f.GetArrayLength = FakeGetArrayLength;
    f.NewByteArray = FakeNewByteArray;
    f.GetByteArrayElements = FakeGetByteArrayElements;
    f.ReleaseByteArrayElements = FakeReleaseByteArrayElements;
    f.GetByteArrayRegion = FakeGetByteArrayRegion;
    f.SetByteArrayRegion = FakeSetByteArrayRegion;
    // The env points into the same FakeJvm, so both it and its table are valid only until
    // FakeJvmDestroy.
    jvm->env.functions = &jvm->functions;
    return jvm;
}

void FakeJvmDestroy(FakeJvm *jvm)
{
    // Buffers never released are freed without a report, so FakeJvmCheckReleased has to run
    // earlier to catch them. Each is deleted as the type it was allocated with; a pinned one
    // belongs to its array's vector and goes with the object.
    for (auto &entry : jvm->outstanding) {
        if (entry.second.call == "GetStringChars") {
            delete[] static_cast<const jchar *>(entry.first);
        } else if (!entry.second.pinned) {
            delete[] static_cast<const jbyte *>(entry.first);
        }
    }
    for (FakeObject *object : jvm->objects) {
        delete object;
    }
    delete jvm;
}

// Objects made through this function and FakeJvmNewByteArray bypass EnterCall, so a test's own
// setup is neither recorded nor counted towards a planned failure.
jstring FakeJvmNewString(FakeJvm *jvm, const std::u16string &units)
{
    FakeObject *object = NewObject(jvm, FAKE_STRING);
    object->units = units;
    return reinterpret_cast<jstring>(object);
}

jbyteArray FakeJvmNewByteArray(FakeJvm *jvm, const std::vector<jbyte> &bytes)
{
    FakeObject *object = NewObject(jvm, FAKE_BYTE_ARRAY);
    object->bytes = bytes;
    return reinterpret_cast<jbyteArray>(object);
}

std::vector<jbyte> FakeJvmBytes(jbyteArray array)
{
    // The bytes are returned by value, so the result does not follow later changes to the array.
    return FakeJvmObject(array)->bytes;
}

void FakeJvmFailCall(FakeJvm *jvm, const std::string &name, int nth, FakeFaultMode mode)
{
    // One plan is held per name, and a new one replaces it. The number is compared with
    // callCounts, which includes calls already made, and it takes effect only for the names
    // FakeJvmIsFailableCall accepts.
    jvm->faults[name] = std::make_pair(nth, mode);
}

void FakeJvmClearException(FakeJvm *jvm)
{
    // Called directly, this clears the exception without recording an ExceptionClear call.
    jvm->exceptionPending = false;
    jvm->pendingClass.clear();
    jvm->pendingMessage.clear();
}

void FakeJvmCheckReleased(FakeJvm *jvm)
{
    // Entries are reported but not removed, so a second check reports them again.
    for (auto &entry : jvm->outstanding) {
        AddViolation(jvm, entry.second.call + " result never released");
    }
}

void FakeJvmCheckReturned(FakeJvm *jvm, const char *method)
{
    // Makes the same check as FakeJvmCheckReleased but names the native method, which ties a leak
    // to the call that caused it when run after each return.
    for (auto &entry : jvm->outstanding) {
        AddViolation(jvm, std::string(method) + " returned holding a " + entry.second.call +
                              " result");
    }
}
