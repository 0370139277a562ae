/* The context record: nativeCreate, nativeCleanup, and the handle that names a record. */
#include "modulefixture.h"

namespace {

using RecordTest = ModuleTest;

TEST_F(RecordTest, NewRecordStartsEmptyWithTwoDistinctZeroBlocks)
{
    jlong handle = Create();
    ASSERT_NE(0, handle);
    NativeSecurityContext *record = Record(handle);
    EXPECT_EQ(nullptr, record->servicePrincipalName);
    EXPECT_EQ(0u, record->contextAttributes);
    ASSERT_NE(nullptr, record->credentialHandle);
    ASSERT_NE(nullptr, record->contextHandle);
    EXPECT_NE((void *)record->credentialHandle, (void *)record->contextHandle);
    EXPECT_NE((void *)record->credentialHandle, (void *)record);
    EXPECT_NE((void *)record->contextHandle, (void *)record);
    EXPECT_EQ(0u, record->credentialHandle->dwLower);
    EXPECT_EQ(0u, record->credentialHandle->dwUpper);
    EXPECT_EQ(0u, record->contextHandle->dwLower);
    EXPECT_EQ(0u, record->contextHandle->dwUpper);
    EXPECT_EQ(handle, HandleFromRecord(record));
    Cleanup(handle);
}

TEST_F(RecordTest, CreateCallsNoProviderAndNeedsNoBinding)
{
    ReleaseSecurityProvider();
    jlong handle = Create();
    EXPECT_NE(0, handle);
    EXPECT_TRUE(fakeProvider.acquireCalls.empty());
    Cleanup(handle);
    ExpectNoException();
}

TEST(HandleRuleTest, HandleIsTheAddressUnderThePointerWidthRule)
{
    struct Case {
        uint64_t address;
        uint64_t handle;
    } cases32[] = {{0x00001000u, 0x00001000u},
                   {0x7FFFFFF0u, 0x7FFFFFF0u},
                   {0x80000000u, 0xFFFFFFFF80000000ull},
                   {0xFFFF0010u, 0xFFFFFFFFFFFF0010ull}};
    for (const Case &c : cases32) {
        const NativeSecurityContext *record = (const NativeSecurityContext *)(uintptr_t)c.address;
        if (sizeof(void *) == 4) {
            EXPECT_EQ((jlong)c.handle, HandleFromRecord(record)) << std::hex << c.address;
            EXPECT_EQ((ULONG_PTR)c.address, AddressFromHandle((jlong)c.handle));
            /* Only the low 32 bits name the record. */
            EXPECT_EQ((ULONG_PTR)c.address, AddressFromHandle((jlong)(c.address | 0x1234500000000ull)));
        } else {
            EXPECT_EQ((jlong)c.address, HandleFromRecord(record));
            EXPECT_EQ((ULONG_PTR)c.address, AddressFromHandle((jlong)c.address));
        }
    }
}

TEST_F(RecordTest, HandlesDifferingInUpperBitsNameTheSameRecordOnlyOn32Bit)
{
    jlong handle = CreateInitialized();
    jlong twin = (jlong)((uint64_t)handle ^ 0xABCD000000000000ull);
    jbyteArray token = Step(twin, nullptr);
    if (sizeof(void *) == 4) {
        EXPECT_NE(nullptr, token);
        EXPECT_FALSE(jvm->exceptionPending) << "on 32 bits the upper half is never examined";
    } else {
        EXPECT_EQ(nullptr, token);
        ExpectException("java/lang/IllegalStateException", "nativeGetSecurityToken: invalid handle");
    }
    Cleanup(handle);
}

class CreateAllocationTest : public ModuleTest, public ::testing::WithParamInterface<int> {};

TEST_P(CreateAllocationTest, FailedAllocationRaisesAndFreesWhatWasAllocated)
{
    AllocationFaultsArm(GetParam());
    jlong handle = JNI_METHOD(nativeCreate)(env, receiver);
    EXPECT_EQ(0, handle);
    ExpectException("java/lang/OutOfMemoryError", "nativeCreate");
    EXPECT_EQ(0u, AllocationFaultsLive());
}

/* Record, credentials block, context block, and the first growth of the live-record set. */
INSTANTIATE_TEST_SUITE_P(EachAllocation, CreateAllocationTest, ::testing::Values(1, 2, 3, 4));

TEST_F(RecordTest, CleanupFreesRecordBlocksAndNameCopy)
{
    AllocationFaultsArm(0);
    jlong handle = CreateInitialized();
    EXPECT_NE(nullptr, Step(handle, nullptr));
    EXPECT_GE(AllocationFaultsLive(), 4u);
    Cleanup(handle);
    ExpectNoException();
    EXPECT_EQ(1u, AllocationFaultsLive()) << "only the live-record set's storage stays";
    DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
    attached = false;
    EXPECT_EQ(0u, AllocationFaultsLive());
    EXPECT_TRUE(fakeProvider.liveContexts.empty());
    EXPECT_TRUE(fakeProvider.liveCredentials.empty());
}

struct CleanupCase {
    const char *name;
    SECURITY_STATUS deleteStatus;
    SECURITY_STATUS freeStatus;
    const char *exceptionClass; /* null: none */
    const char *message;
};

class CleanupStatusTest : public ModuleTest, public ::testing::WithParamInterface<CleanupCase> {};

TEST_P(CleanupStatusTest, ReleasesEverythingAndReportsTheFirstFailure)
{
    const CleanupCase &c = GetParam();
    jlong handle = CreateInitialized();
    ASSERT_NE(nullptr, Step(handle, nullptr));
    NativeSecurityContext *record = Record(handle);
    PCtxtHandle contextBlock = record->contextHandle;
    PCredHandle credentialsBlock = record->credentialHandle;
    SecHandle context = *contextBlock;
    SecHandle credentials = *credentialsBlock;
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

TEST_F(RecordTest, CleanupStraightAfterCreateCallsBothReleasesOnZeroBlocks)
{
    jlong handle = Create();
    Cleanup(handle);
    ExpectNoException();
    ASSERT_EQ(1u, fakeProvider.deleteCalls.size());
    EXPECT_EQ(0u, fakeProvider.deleteCalls[0].value.dwLower);
    EXPECT_EQ(0u, fakeProvider.deleteCalls[0].value.dwUpper);
    ASSERT_EQ(1u, fakeProvider.freeCredentialsCalls.size());
    EXPECT_EQ(0u, fakeProvider.freeCredentialsCalls[0].value.dwLower);
}

TEST_F(RecordTest, CleanupWithoutANameStillReleasesContextAndCredentials)
{
    legacyProvider = 1;
    jlong handle = Create();
    Initialize(handle, u"ignored", 3);
    ExpectNoException();
    ASSERT_EQ(nullptr, Record(handle)->servicePrincipalName);
    Cleanup(handle);
    ExpectNoException();
    EXPECT_EQ(1u, fakeProvider.deleteCalls.size());
    EXPECT_EQ(1u, fakeProvider.freeCredentialsCalls.size());
    EXPECT_TRUE(fakeProvider.liveCredentials.empty());
}

TEST_F(RecordTest, CleanupAfterInitialisationWithoutStepReportsDeleteFailure)
{
    jlong handle = CreateInitialized();
    fakeProvider.deleteStatuses.push_back(SEC_E_INVALID_HANDLE);
    Cleanup(handle);
    ExpectException("java/lang/Exception", "DeleteSecurityContext, 0x80090301");
    EXPECT_EQ(0u, fakeProvider.deleteCalls[0].value.dwLower) << "no step ever created a context";
    EXPECT_TRUE(fakeProvider.liveCredentials.empty()) << "credentials are freed all the same";
}

/* A handle that names no live record is refused before anything is read through it. */
struct InvalidHandleCase {
    const char *name;
    const char *message;
    void (*call)(JNIEnv *env, jlong handle, FakeJvm *jvm);
};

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
    const struct {
        const char *name;
        jlong handle;
    } handles[] = {{"zero", 0},
                   {"never issued", HandleFromRecord((NativeSecurityContext *)&notARecord)},
                   {"odd value", 0x10001},
                   {"minus one", -1},
                   {"cleaned up", cleaned},
                   {"live plus eight", live + 8}};
    size_t providerCalls = fakeProvider.initializeCalls.size() + fakeProvider.deleteCalls.size();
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

TEST_F(RecordTest, ManyLiveRecordsStayDistinctThroughGrowthAndRemoval)
{
    std::vector<jlong> handles;
    for (int i = 0; i < 300; i++) {
        handles.push_back(Create());
    }
    /* Remove every third one, then check that all others are still found and the removed ones not. */
    for (size_t i = 0; i < handles.size(); i += 3) {
        Cleanup(handles[i]);
        ExpectNoException();
    }
    for (size_t i = 0; i < handles.size(); i++) {
        EXPECT_EQ(i % 3 != 0, FindLiveRecord(handles[i]) != nullptr) << i;
    }
    for (size_t i = 0; i < handles.size(); i++) {
        if (i % 3 != 0) {
            Cleanup(handles[i]);
            ExpectNoException();
        }
    }
}

} // namespace
