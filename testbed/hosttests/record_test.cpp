/* The context record: nativeCreate, nativeCleanup, and the handle that names a record. */
#include "modulefixture.h"

#include <set>

namespace {

using RecordTest = ModuleTest;

// The blocks cannot be read through the handle, so the test looks at them from the provider's
// side: the fake notes the address and the contents each call arrived with, before it writes its
// own values there.
TEST_F(RecordTest, NewRecordStartsWithTwoDistinctZeroBlocks)
{
    jlong handle = Create();
    ASSERT_NE(0, handle);
    Initialize(handle, u"HTTP/web", 3);
    ExpectNoException();
    ASSERT_NE(nullptr, Step(handle, nullptr));
    ASSERT_EQ(1u, fakeProvider.acquireCalls.size());
    ASSERT_EQ(1u, fakeProvider.initializeCalls.size());
    const FakeAcquireCall &acquire = fakeProvider.acquireCalls[0];
    const FakeInitializeCall &step = fakeProvider.initializeCalls[0];
    EXPECT_EQ(0u, acquire.credentialsAtCall.dwLower);
    EXPECT_EQ(0u, acquire.credentialsAtCall.dwUpper);
    EXPECT_EQ(0u, step.newContextValue.dwLower);
    EXPECT_EQ(0u, step.newContextValue.dwUpper);
    // The step must use the very block the acquisition filled, and the context needs a block of
    // its own, or the new context would overwrite the credentials.
    EXPECT_EQ(acquire.credentials, step.credentials);
    EXPECT_NE((void *)step.credentials, (void *)step.newContext);
    Cleanup(handle);
    ExpectNoException();
}

// Holds back the load notification that SetUp would deliver, because the binding is made at that
// moment and the loader has to be changed first.
class UnboundRecordTest : public ModuleTest {
protected:
    bool AttachOnSetUp() override { return false; }
};

TEST_F(UnboundRecordTest, CreateCallsNoProviderAndNeedsNoBinding)
{
    // With no libraries to offer, the load finds no provider to bind. Attach still expects DllMain
    // to answer TRUE, and a record can be made and ended all the same.
    fakeLoader.libraries.clear();
    Attach();
    jlong handle = Create();
    EXPECT_NE(0, handle);
    Cleanup(handle);
    ExpectNoException();
    EXPECT_TRUE(fakeProvider.acquireCalls.empty());
    EXPECT_TRUE(fakeProvider.deleteCalls.empty());
}

/* A handle is never issued twice: once cleaned up it names nothing, whatever record the
 * allocator later places at the old record's address. */
TEST_F(RecordTest, StaleHandleNeverNamesALaterRecord)
{
    // Collects all 200 handles, so that uniqueness is checked across the rounds and not just
    // between neighbours.
    std::vector<jlong> issued;
    for (int round = 0; round < 100; round++) {
        jlong first = CreateInitialized();
        Cleanup(first);
        ExpectNoException();
        jlong second = CreateInitialized();
        // Taken after the first record's own cleanup, which already released its credentials; any
        // rise from here on would come from the stale handle.
        size_t releases = fakeProvider.deleteCalls.size() + fakeProvider.freeCredentialsCalls.size();

        Cleanup(first);
        ExpectException("java/lang/IllegalStateException", "nativeCleanup: invalid handle");
        EXPECT_EQ(releases, fakeProvider.deleteCalls.size() + fakeProvider.freeCredentialsCalls.size())
            << "the stale cleanup reached the provider";
        ASSERT_NE(nullptr, Step(second, nullptr)) << "the later record is untouched";
        Cleanup(second);
        ExpectNoException();
        issued.push_back(first);
        issued.push_back(second);
    }
    std::set<jlong> distinct(issued.begin(), issued.end());
    EXPECT_EQ(issued.size(), distinct.size());
    // Zero is what a failed create returns, so it must not name a record.
    EXPECT_EQ(0u, distinct.count(0));
}

/* A lookup of a handle the shard does not hold ends at a free slot: the shard keeps some free
 * however many records it holds. Records made on one thread share one shard. */
TEST_F(RecordTest, StaleHandleInABusyShardIsRefusedAtOnce)
{
    jlong stale = Create();
    Cleanup(stale);
    ExpectNoException();
    std::vector<jlong> live;
    // Sixty-four live records crowd the shard. Were its table ever completely full, a search for
    // an absent handle would find no free slot to stop at and would spin, which is why the
    // cleanups below run under a time limit.
    for (int i = 0; i < 64; i++) {
        live.push_back(Create());
    }
    // Adding 1000 << 4, which is 16000, leaves the low four bits as they were, and with them the
    // shard; only the number above them changes.
    jlong neverIssued = stale + (jlong)(1000 << 4); /* the same shard, far ahead of its numbers */
    for (jlong handle : {stale, neverIssued}) {
        ExpectReturnsWithin(20, "a cleanup with a handle the shard does not hold",
                            [&] { Cleanup(handle); });
        // The call ran on another thread but used this test's environment, and that thread has
        // been joined, so its exception can be read here.
        ExpectException("java/lang/IllegalStateException", "nativeCleanup: invalid handle");
    }
    for (jlong handle : live) {
        Cleanup(handle);
        ExpectNoException();
    }
}

TEST_F(RecordTest, HandleWithAnyBitChangedNamesNoRecord)
{
    jlong handle = CreateInitialized();
    // Flips each of the 64 bits in turn, so a lookup that ignored part of the handle, such as its
    // upper half, would accept one of the twins and fail here.
    for (int bit = 0; bit < 64; bit++) {
        jlong twin = (jlong)((uint64_t)handle ^ (1ull << bit));
        SCOPED_TRACE(bit);
        EXPECT_EQ(nullptr, Step(twin, nullptr));
        ExpectException("java/lang/IllegalStateException", "nativeGetSecurityToken: invalid handle");
    }
    EXPECT_TRUE(fakeProvider.initializeCalls.empty());
    Cleanup(handle);
    ExpectNoException();
}

// The parameter is the number of the allocation that fails, counted from the start of
// nativeCreate.
class CreateAllocationTest : public ModuleTest, public ::testing::WithParamInterface<int> {};

TEST_P(CreateAllocationTest, FailedAllocationRaisesAndFreesWhatWasAllocated)
{
    AllocationFaultsArm(GetParam());
    // Calls the export directly, since the fixture's Create expects that no exception is pending.
    jlong handle = JNI_METHOD(nativeCreate)(env, receiver);
    EXPECT_EQ(0, handle);
    ExpectException("java/lang/OutOfMemoryError", "nativeCreate");
    // Whatever was obtained before the failure must go back. With 3, for example, the context
    // block fails and the record and credentials block are freed; with 4 all three are, because
    // the set could not take the record in.
    EXPECT_EQ(0u, AllocationFaultsLive());
}

/* Record, credentials block, context block, and the first growth of the live-record set. */
INSTANTIATE_TEST_SUITE_P(EachAllocation, CreateAllocationTest, ::testing::Values(1, 2, 3, 4));

TEST_F(RecordTest, CleanupFreesRecordBlocksAndNameCopy)
{
    AllocationFaultsArm(0);
    jlong handle = CreateInitialized();
    EXPECT_NE(nullptr, Step(handle, nullptr));
    // The record, its two blocks and the set's table already make four; the name copy comes on
    // top.
    EXPECT_GE(AllocationFaultsLive(), 4u);
    Cleanup(handle);
    ExpectNoException();
    EXPECT_EQ(1u, AllocationFaultsLive()) << "only the live-record set's storage stays";
    // Unloads inside the test so that the count can be checked here; clearing the flag keeps
    // TearDown from sending a second unload notification.
    DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
    attached = false;
    EXPECT_EQ(0u, AllocationFaultsLive());
}

struct CleanupCase {
    const char *name;
    // Any status other than SEC_E_OK counts as a failure, the informational ones too:
    // SEC_I_CONTINUE_NEEDED from the credentials release is raised as an exception.
    SECURITY_STATUS deleteStatus;
    SECURITY_STATUS freeStatus;
    const char *exceptionClass; /* null: none */
    // The status is printed in hexadecimal without leading zeros, so 0x7 stays "0x7" and
    // 0x00090312 becomes "0x90312".
    const char *message;
};

class CleanupStatusTest : public ModuleTest, public ::testing::WithParamInterface<CleanupCase> {};

// Both releases are attempted in every case, context first, and one exception at most comes out.
// In BothFailDeleteReported the delete answers 0x80090304 and the free 0x1: both calls are seen,
// but only the delete is reported.
TEST_P(CleanupStatusTest, ReleasesEverythingAndReportsTheFirstFailure)
{
    const CleanupCase &c = GetParam();
    jlong handle = CreateInitialized();
    ASSERT_NE(nullptr, Step(handle, nullptr));
    PCtxtHandle contextBlock = fakeProvider.initializeCalls[0].newContext;
    PCredHandle credentialsBlock = fakeProvider.acquireCalls[0].credentials;
    // The handle values are copied now because cleanup frees the blocks that hold them. Afterwards
    // the two block pointers serve only as addresses to compare and must not be read through.
    SecHandle context = *contextBlock;
    SecHandle credentials = *credentialsBlock;
    /* What the provider refused to release is its own from now on. */
    if (c.deleteStatus != SEC_E_OK) {
        FakeProviderExpectLeftover(context);
    }
    if (c.freeStatus != SEC_E_OK) {
        FakeProviderExpectLeftover(credentials);
    }
    fakeProvider.deleteStatuses.push_back(c.deleteStatus);
    fakeProvider.freeCredentialsStatuses.push_back(c.freeStatus);
    AllocationFaultsArm(0);

    Cleanup(handle);

    if (c.exceptionClass != nullptr) {
        ExpectException(c.exceptionClass, c.message);
    } else {
        ExpectNoException();
    }
    ASSERT_EQ(1u, fakeProvider.deleteCalls.size());
    EXPECT_EQ(contextBlock, fakeProvider.deleteCalls[0].block);
    EXPECT_EQ(context.dwLower, fakeProvider.deleteCalls[0].value.dwLower);
    ASSERT_EQ(1u, fakeProvider.freeCredentialsCalls.size()) << "credentials are freed whatever the delete returned";
    EXPECT_EQ(credentialsBlock, fakeProvider.freeCredentialsCalls[0].block);
    EXPECT_EQ(credentials.dwLower, fakeProvider.freeCredentialsCalls[0].value.dwLower);

    /* The handle is finished whatever the provider said. */
    Cleanup(handle);
    ExpectException("java/lang/IllegalStateException", "nativeCleanup: invalid handle");
    // The refused second cleanup made no further provider call.
    EXPECT_EQ(1u, fakeProvider.deleteCalls.size());
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, CleanupStatusTest,
    ::testing::Values(
        CleanupCase{"BothSucceed", SEC_E_OK, SEC_E_OK, nullptr, nullptr},
        CleanupCase{"DeleteInvalidHandle", SEC_E_INVALID_HANDLE, SEC_E_OK, "java/lang/Exception",
                    "DeleteSecurityContext, 0x80090301"},
        CleanupCase{"FreeInformational", SEC_E_OK, SEC_I_CONTINUE_NEEDED, "java/lang/Exception",
                    "FreeCredentialsHandle, 0x90312"},
        CleanupCase{"FreeInvalidHandle", SEC_E_OK, SEC_E_INVALID_HANDLE, "java/lang/Exception",
                    "FreeCredentialsHandle, 0x80090301"},
        CleanupCase{"BothFailDeleteReported", (SECURITY_STATUS)0x80090304, (SECURITY_STATUS)0x1,
                    "java/lang/Exception", "DeleteSecurityContext, 0x80090304"},
        CleanupCase{"DeleteSmallStatus", (SECURITY_STATUS)0x7, SEC_E_OK, "java/lang/Exception",
                    "DeleteSecurityContext, 0x7"}),
    [](const ::testing::TestParamInfo<CleanupCase> &info) { return std::string(info.param.name); });

/* A logon that ends before it got a context, or before it got credentials, ends in cleanup
 * with no provider call for what it never got and with no exception: the provider would answer
 * an empty block with an invalid handle, and in Java that exception, thrown by the driver's
 * finally, would replace the one that says why the logon ended. */
struct EarlyEndCase {
    const char *name;
    bool initialise;
    SECURITY_STATUS acquireStatus; /* SEC_E_OK: credentials held */
    bool step;                     /* a first step was tried, and failed */
    // One when the acquisition succeeded, otherwise zero; whether a step was tried makes no
    // difference.
    size_t credentialFrees;
};

class EarlyCleanupTest : public ModuleTest, public ::testing::WithParamInterface<EarlyEndCase> {};

// Walks the record only as far as the case says, catching the exception of each failed stage as
// the driver would, so that an exception seen after the cleanup can only be the cleanup's own.
TEST_P(EarlyCleanupTest, CleanupReleasesOnlyWhatTheProviderGave)
{
    const EarlyEndCase &c = GetParam();
    jlong handle = Create();
    if (c.initialise) {
        fakeProvider.acquireStatuses.push_back(c.acquireStatus);
        Initialize(handle, u"postgres/db.example.com", 3);
        if (c.acquireStatus != SEC_E_OK) {
            // The text can be fixed because SEC_E_NO_CREDENTIALS, 0x8009030E, is the one failing
            // acquisition status in the table.
            ExpectException("java/lang/Exception", "AcquireCredentialsHandle, 0x8009030e");
        }
    }
    if (c.step) {
        // This first step fails, so no context comes into being. In NoTicketThenStep it is tried
        // without credentials, and the provider's status is still what Java gets to see.
        fakeProvider.steps.push_back(StepOf(SEC_E_TARGET_UNKNOWN, ""));
        EXPECT_EQ(nullptr, Step(handle, nullptr));
        ExpectException("java/lang/Exception", "InitializeSecurityContext, 0x80090303");
    }
    Cleanup(handle);
    ExpectNoException();
    EXPECT_TRUE(fakeProvider.deleteCalls.empty()) << "no context was ever made";
    EXPECT_EQ(c.credentialFrees, fakeProvider.freeCredentialsCalls.size());
    Cleanup(handle);
    ExpectException("java/lang/IllegalStateException", "nativeCleanup: invalid handle");
}

INSTANTIATE_TEST_SUITE_P(
    Ends, EarlyCleanupTest,
    ::testing::Values(EarlyEndCase{"StraightAfterCreate", false, SEC_E_OK, false, 0},
                      EarlyEndCase{"NoTicket", true, SEC_E_NO_CREDENTIALS, false, 0},
                      EarlyEndCase{"NoTicketThenStep", true, SEC_E_NO_CREDENTIALS, true, 0},
                      EarlyEndCase{"InitialisedOnly", true, SEC_E_OK, false, 1},
                      EarlyEndCase{"FirstStepFailed", true, SEC_E_OK, true, 1}),
    [](const ::testing::TestParamInfo<EarlyEndCase> &info) { return std::string(info.param.name); });

TEST_F(RecordTest, CleanupWithoutANameStillReleasesContextAndCredentials)
{
    // Reloads the module bound to the legacy provider, which leaves the name alone: the record
    // then has no name copy, and cleanup must not take that as a sign that there is nothing to
    // release.
    AttachAsWindowsNt4();
    jlong handle = Create();
    Initialize(handle, u"ignored", 3);
    ExpectNoException();
    ASSERT_NE(nullptr, Step(handle, nullptr));
    ASSERT_EQ(nullptr, fakeProvider.initializeCalls[0].targetPointer) << "no name copy is held";
    // Empties the list so that the one delete counted below belongs to this cleanup.
    fakeProvider.deleteCalls.clear();
    Cleanup(handle);
    ExpectNoException();
    EXPECT_EQ(1u, fakeProvider.deleteCalls.size());
    EXPECT_EQ(1u, fakeProvider.freeCredentialsCalls.size());
}

/* A handle that names no live record is refused before anything is read through it. */
struct InvalidHandleCase {
    const char *name;
    const char *message;
    // A plain function pointer, so the lambdas in the table can capture nothing and get the
    // environment and the VM as arguments.
    void (*call)(JNIEnv *env, jlong handle, FakeJvm *jvm);
};

// Each entry passes otherwise acceptable arguments, so the handle is the only thing left to
// refuse. The variants ending in 2 report the same method name as the plain ones.
const InvalidHandleCase INVALID_HANDLE_CASES[] = {
    {"Initialize", "nativeInitialize: invalid handle",
     [](JNIEnv *env, jlong h, FakeJvm *jvm) {
         JNI_METHOD(nativeInitialize)(env, nullptr, h, FakeJvmNewString(jvm, u"a/b"));
     }},
    {"Initialize2", "nativeInitialize: invalid handle",
     [](JNIEnv *env, jlong h, FakeJvm *jvm) {
         JNI_METHOD(nativeInitialize2)(env, nullptr, h, FakeJvmNewString(jvm, u"a/b"), 3);
     }},
    {"GetSecurityToken", "nativeGetSecurityToken: invalid handle",
     [](JNIEnv *env, jlong h, FakeJvm *jvm) {
         JNI_METHOD(nativeGetSecurityToken)(env, nullptr, h, FakeJvmNewByteArray(jvm, {1, 2}));
     }},
    {"GetSecurityToken2", "nativeGetSecurityToken: invalid handle",
     [](JNIEnv *env, jlong h, FakeJvm *) {
         JNI_METHOD(nativeGetSecurityToken2)(env, nullptr, h, nullptr, 0x81F);
     }},
    {"Cleanup", "nativeCleanup: invalid handle",
     [](JNIEnv *env, jlong h, FakeJvm *) { JNI_METHOD(nativeCleanup)(env, nullptr, h); }},
};

TEST_F(RecordTest, HandlesThatNameNoLiveRecordAreRefused)
{
    /* The live record comes first: a record made after the cleanup could reuse the address. */
    jlong live = CreateInitialized();
    jlong cleaned = CreateInitialized();
    Cleanup(cleaned);
    ExpectNoException();
    static int notARecord;
    // Values wrong in different ways: adding 1 << 10 keeps the low four bits, so it asks the same
    // shard for a number 64 ahead, while adding eight changes those bits and so asks another
    // shard.
    const struct {
        const char *name;
        jlong handle;
    } handles[] = {{"zero", 0},
                   {"an address", (jlong)(uintptr_t)&notARecord},
                   {"not yet issued", live + (1 << 10)},
                   {"odd value", 0x10001},
                   {"minus one", -1},
                   {"cleaned up", cleaned},
                   {"live plus eight", live + 8}};
    size_t providerCalls = fakeProvider.initializeCalls.size() + fakeProvider.deleteCalls.size();
    // Forgets the VM calls made so far, so the count after the loops covers the refused calls
    // alone and shows that neither the name nor the input array was opened.
    jvm->calls.clear();
    for (const InvalidHandleCase &c : INVALID_HANDLE_CASES) {
        for (const auto &h : handles) {
            SCOPED_TRACE(std::string(c.name) + " with a handle " + h.name);
            c.call(env, h.handle, jvm);
            ExpectException("java/lang/IllegalStateException", c.message);
        }
    }
    EXPECT_EQ(providerCalls, fakeProvider.initializeCalls.size() + fakeProvider.deleteCalls.size());
    EXPECT_EQ(0u, CallsOf("GetStringChars") + CallsOf("GetArrayLength"));
    Cleanup(live);
    ExpectNoException();
}

/* Whether the handle names a live record, asked without touching the provider: a live record
 * refuses a null name, any other handle is refused as invalid. */
bool IsLive(ModuleTest *test, FakeJvm *jvm, jlong handle)
{
    (void)test;
    // This works only with the default binding, since the legacy provider accepts a null name and
    // a live record would then raise no NullPointerException. The record is not changed by the
    // question, so it can be asked repeatedly.
    JNI_METHOD(nativeInitialize2)(&jvm->env, nullptr, handle, nullptr, 3);
    bool live = jvm->pendingClass == "java/lang/NullPointerException";
    // Any third outcome is a failure of its own and not silently taken for a dead handle.
    EXPECT_TRUE(live || jvm->pendingMessage == "nativeInitialize: invalid handle") << jvm->pendingMessage;
    FakeJvmClearException(jvm);
    return live;
}

/* Records come and go in an order unrelated to their handles: after every removal each record
 * is still found, and each removed one is not. */
TEST_F(RecordTest, LiveRecordsStayFoundThroughGrowthAndRemoval)
{
    std::vector<jlong> handles;
    // All 300 are made on one thread, so a single shard has to hold them together.
    for (int i = 0; i < 300; i++) {
        handles.push_back(Create());
    }
    std::vector<bool> removed(handles.size(), false);
    for (size_t step = 0; step < handles.size(); step += 3) {
        // Visits a different record each time, which matters because a second cleanup of the same
        // handle would raise. The steps 0, 3, 6 give 0, 21, 42, and 45 wraps round to 15; since 7
        // shares no factor with 100, the 100 steps hit 100 distinct multiples of three.
        size_t victim = (step * 7) % handles.size();
        Cleanup(handles[victim]);
        ExpectNoException();
        removed[victim] = true;
        // Checking everything costs 300 lookups, so it is done at every tenth removal and once
        // more after the last, at step 297.
        if (step % 30 == 0 || step + 3 >= handles.size()) {
            for (size_t i = 0; i < handles.size(); i++) {
                ASSERT_EQ(!removed[i], IsLive(this, jvm, handles[i])) << "record " << i << " after " << step;
            }
        }
    }
    // Ends the 200 records that were not picked, because a record still live at unload would keep
    // its memory and fail the fixture's final count.
    for (size_t i = 0; i < handles.size(); i++) {
        if (!removed[i]) {
            Cleanup(handles[i]);
            ExpectNoException();
        }
    }
}

} // namespace
