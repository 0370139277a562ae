/* Credential acquisition: package choice, the name copy, and AcquireCredentialsHandleW. */
#include "modulefixture.h"

namespace {

using CredentialsTest = ModuleTest;

// One selector value and the package name expected for it when the module is not attached as
// Windows NT 4. The legacy expectation is not in the table because it is NTLM for every selector.
struct SelectorCase {
    jint selector;
    const char16_t *normal;
};

class PackageChoiceTest : public ModuleTest, public ::testing::WithParamInterface<SelectorCase> {};

// Each selector is used twice in one test, first as normally attached and then after
// AttachAsWindowsNt4. The provider's call log is kept across the switch, so acquireCalls[0]
// belongs to the normal record and acquireCalls[1] to the legacy one.
TEST_P(PackageChoiceTest, SelectorChoosesPackageAndLegacyAlwaysNtlm)
{
    const SelectorCase &c = GetParam();
    jlong handle = Create();
    Initialize(handle, u"HTTP/web.example.com", c.selector);
    ExpectNoException();

    Cleanup(handle);

    AttachAsWindowsNt4();
    jlong legacy = Create();
    Initialize(legacy, u"HTTP/web.example.com", c.selector);
    ExpectNoException();
    ASSERT_NE(nullptr, Step(legacy, nullptr));
    EXPECT_EQ(nullptr, fakeProvider.initializeCalls.back().targetPointer) << "no name is kept";

    ASSERT_EQ(2u, fakeProvider.acquireCalls.size());
    EXPECT_TRUE(fakeProvider.acquireCalls[0].package == c.normal);
    EXPECT_TRUE(fakeProvider.acquireCalls[1].package == u"NTLM");
    Cleanup(legacy);
}

// Only 2 and 3 select a package of their own. Their neighbours 1 and 4, zero, a negative value and
// both ends of the jint range must all fall back to Negotiate. The minimum is formed by
// subtraction because the literal 2147483648 does not fit a 32-bit int.
INSTANTIATE_TEST_SUITE_P(Selectors, PackageChoiceTest,
                         ::testing::Values(SelectorCase{2, u"NTLM"}, SelectorCase{3, u"KERBEROS"},
                                           SelectorCase{1, u"Negotiate"}, SelectorCase{0, u"Negotiate"},
                                           SelectorCase{-1, u"Negotiate"}, SelectorCase{4, u"Negotiate"},
                                           SelectorCase{-2147483647 - 1, u"Negotiate"},
                                           SelectorCase{2147483647, u"Negotiate"}));

// The older entry takes no selector, so it must land on the same package that an unlisted selector
// gets through nativeInitialize2.
TEST_F(CredentialsTest, InitializeUsesNegotiate)
{
    jlong handle = Create();
    JNI_METHOD(nativeInitialize)(env, receiver, handle, FakeJvmNewString(jvm, u"HTTP/web"));
    ExpectNoException();
    ASSERT_EQ(1u, fakeProvider.acquireCalls.size());
    EXPECT_TRUE(fakeProvider.acquireCalls[0].package == u"Negotiate");
    Cleanup(handle);
}

// Two records are held at once so that what they share can be told from what each one owns.
TEST_F(CredentialsTest, AcquiresOutboundCredentialsOfTheCurrentLogon)
{
    jlong a = CreateInitialized();
    jlong b = CreateInitialized();
    ASSERT_EQ(2u, fakeProvider.acquireCalls.size());
    for (const FakeAcquireCall &call : fakeProvider.acquireCalls) {
        EXPECT_NE(nullptr, call.principalPointer) << "the principal is an empty string, not null";
        EXPECT_TRUE(call.principal.empty());
        EXPECT_EQ((ULONG)SECPKG_CRED_OUTBOUND, call.credentialUse);
        EXPECT_EQ(nullptr, call.logonId);
        EXPECT_EQ(nullptr, call.authenticationData);
        EXPECT_EQ(nullptr, call.getKeyFunction);
        EXPECT_EQ(nullptr, call.getKeyArgument);
        EXPECT_NE(nullptr, call.expiry);
        // The expiry is an output of the provider, yet the storage handed over must already read
        // zero when the call is made.
        EXPECT_EQ(0, call.expiryAtCall);
    }
    // Equal principal pointers show that both calls pass one shared empty string. The credential
    // blocks must differ, or the second record would overwrite the first one's credentials.
    EXPECT_EQ(fakeProvider.acquireCalls[0].principalPointer, fakeProvider.acquireCalls[1].principalPointer);
    EXPECT_NE(fakeProvider.acquireCalls[0].credentials, fakeProvider.acquireCalls[1].credentials);
    ASSERT_NE(nullptr, Step(a, nullptr));
    ASSERT_NE(nullptr, Step(b, nullptr));
    for (size_t i = 0; i < 2; i++) {
        // Records a and b step in the order in which they were initialised, so index i names the
        // same record in both call logs.
        const FakeInitializeCall &step = fakeProvider.initializeCalls[i];
        EXPECT_EQ(fakeProvider.acquireCalls[i].credentials, step.credentials);
        EXPECT_NE(0u, step.credentialsValue.dwLower) << "the provider's credentials are in the block";
        EXPECT_EQ(0u, step.newContextValue.dwLower) << "the context block is not touched";
    }
    Cleanup(a);
    Cleanup(b);
}

TEST_F(CredentialsTest, NameIsCopiedUnitForUnitWithATerminator)
{
    // The count 5 is given explicitly because a string built from the bare literal would end at
    // the zero unit, as "ab". The last name is longer than 65535 units: a length cut to 16 bits
    // would come out as 70000 - 65536 = 4464.
    const std::u16string names[] = {
        u"",
        u"MSSQLSvc/db.example.com:1433",
        u"postgres/h\u00F6st.example@EXAMPLE.COM",
        std::u16string(u"ab\0cd", 5),        /* a zero unit: all units copied */
        std::u16string(1, (char16_t)0xD800), /* an unpaired surrogate, unchanged */
        std::u16string(70000, u'x'),
    };
    for (const std::u16string &name : names) {
        SCOPED_TRACE(name.size());
        jlong handle = Create();
        Initialize(handle, name, 3);
        ExpectNoException();
        ASSERT_NE(nullptr, Step(handle, nullptr));
        /* The record's copy, read where the provider is given it. */
        const SEC_WCHAR *copy = (const SEC_WCHAR *)fakeProvider.initializeCalls.back().targetPointer;
        ASSERT_NE(nullptr, copy);
        // Comparing by size rather than up to a terminator carries the check past an embedded
        // zero: for the five-unit name the units after the zero are compared too, and copy[5] must
        // then be the terminator. For the empty name nothing is compared here, and copy[0] alone
        // decides. The copy is read before Cleanup, while the record still exists.
        EXPECT_EQ(0, memcmp(copy, name.data(), name.size() * sizeof(SEC_WCHAR)));
        EXPECT_EQ(0, copy[name.size()]);
        EXPECT_EQ(1u, CallsOf("ReleaseStringChars"));
        Cleanup(handle);
        // Emptying the log makes the count of one ReleaseStringChars above apply to each name
        // separately.
        jvm->calls.clear();
    }
}

// The whole filtered list is compared, so the test fixes more than the order of the first two
// calls: each string call happens exactly once, and the characters are released last.
TEST_F(CredentialsTest, CharactersAreObtainedBeforeTheLengthIsAsked)
{
    jlong handle = Create();
    Initialize(handle, u"HTTP/x", 3);
    std::vector<std::string> stringCalls;
    for (const std::string &call : jvm->calls) {
        if (call.find("String") != std::string::npos) {
            stringCalls.push_back(call);
        }
    }
    EXPECT_EQ((std::vector<std::string>{"GetStringChars", "GetStringLength", "ReleaseStringChars"}),
              stringCalls);
    Cleanup(handle);
}

// A null name is refused before any string call or acquisition. The record stays valid, which the
// cleanup without an exception confirms.
TEST_F(CredentialsTest, NullNameRaisesNullPointerWithoutTouchingTheHost)
{
    jlong handle = Create();
    JNI_METHOD(nativeInitialize2)(env, receiver, handle, nullptr, 3);
    ExpectException("java/lang/NullPointerException", "servicePrincipalName");
    EXPECT_EQ(0u, CallsOf("GetStringChars") + CallsOf("GetStringLength"));
    EXPECT_TRUE(fakeProvider.acquireCalls.empty());
    Cleanup(handle);
    ExpectNoException();
}

// The same null name that raises NullPointerException in normal mode is accepted here, because the
// legacy path has no use for a name. Acquisition and the token step both go on without one.
TEST_F(CredentialsTest, LegacyProviderNeverReadsTheName)
{
    AttachAsWindowsNt4();
    jlong handle = Create();
    JNI_METHOD(nativeInitialize2)(env, receiver, handle, nullptr, 3);
    ExpectNoException();
    EXPECT_EQ(0u, CallsOf("GetStringChars"));
    ASSERT_EQ(1u, fakeProvider.acquireCalls.size());
    EXPECT_TRUE(fakeProvider.acquireCalls[0].package == u"NTLM");
    EXPECT_NE(nullptr, Step(handle, nullptr));
    EXPECT_EQ(nullptr, fakeProvider.initializeCalls[0].targetPointer);
    Cleanup(handle);
    ExpectNoException();
}

// One way for the name copy to fail and the exception the caller must see. The mode applies to
// hostCall, so the allocation case carries FAULT_NONE.
struct CopyFailureCase {
    const char *name;
    const char *hostCall; /* null: the allocation fails */
    FakeFaultMode mode;
    const char *exceptionClass;
    const char *message;
};

class NameCopyFailureTest : public ModuleTest, public ::testing::WithParamInterface<CopyFailureCase> {};

TEST_P(NameCopyFailureTest, FailedCopyLeavesNoNameAndSkipsTheProvider)
{
    const CopyFailureCase &c = GetParam();
    // The record is created before any fault is armed, so that the failure strikes the name copy
    // and not the creation. The held count is taken after creation for the same reason: the
    // record's own blocks belong to the baseline.
    jlong handle = Create();
    size_t heldBefore = AllocationFaultsLive();
    AllocationFaultsArm(c.hostCall == nullptr ? 1 : 0);
    if (c.hostCall != nullptr) {
        FakeJvmFailCall(jvm, c.hostCall, 1, c.mode);
    }
    size_t callsBefore = jvm->calls.size();
    Initialize(handle, u"HTTP/web", 3);
    // Only calls logged from the initialisation onward are kept, so a FindClass made earlier
    // cannot upset the check below.
    std::vector<std::string> after(jvm->calls.begin() + (long)callsBefore, jvm->calls.end());
    ExpectException(c.exceptionClass, c.message);
    EXPECT_TRUE(fakeProvider.acquireCalls.empty());
    EXPECT_EQ(heldBefore, AllocationFaultsLive()) << "nothing is held for the failed copy";
    // JNI does not allow FindClass while an exception is pending, so when the VM has already
    // raised one the module must return without building its own.
    if (c.mode == FAULT_NULL_WITH_EXCEPTION) {
        for (const std::string &call : after) {
            EXPECT_NE("FindClass", call) << "the VM's own exception stands";
        }
    }
    AllocationFaultsDisarm();
    // The record's fields are not visible to the test, so a token step is used to look inside: the
    // provider's log shows which name and credentials the record passes on.
    ASSERT_NE(nullptr, Step(handle, nullptr));
    EXPECT_EQ(nullptr, fakeProvider.initializeCalls[0].targetPointer) << "no name is kept";
    EXPECT_EQ(0u, fakeProvider.initializeCalls[0].credentialsValue.dwLower) << "no credentials either";
    Cleanup(handle);
    ExpectNoException();
}

// The first and third cases expect the same class and message because the module raises the error
// itself in both. In the second the VM's message must come through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Failures, NameCopyFailureTest,
    ::testing::Values(
        CopyFailureCase{"CharsNullNothingPending", "GetStringChars", FAULT_NULL_WITHOUT_EXCEPTION,
                        "java/lang/OutOfMemoryError", "CopyServicePrincipalName"},
        CopyFailureCase{"CharsNullWithVmException", "GetStringChars", FAULT_NULL_WITH_EXCEPTION,
                        "java/lang/OutOfMemoryError", "raised by the VM"},
        CopyFailureCase{"CopyAllocationFails", nullptr, FAULT_NONE, "java/lang/OutOfMemoryError",
                        "CopyServicePrincipalName"}),
    [](const ::testing::TestParamInfo<CopyFailureCase> &info) { return std::string(info.param.name); });

// Two faults are chained. GetStringChars returns null with nothing pending, so the module looks up
// an exception class to throw; that lookup fails in turn and leaves its own error. ThrowNew must
// then be skipped, since there is no class to throw and an exception is already pending.
TEST_F(CredentialsTest, FailedClassLookupLeavesTheLookupErrorPending)
{
    jlong handle = Create();
    FakeJvmFailCall(jvm, "GetStringChars", 1, FAULT_NULL_WITHOUT_EXCEPTION);
    FakeJvmFailCall(jvm, "FindClass", 1, FAULT_NULL_WITH_EXCEPTION);
    Initialize(handle, u"HTTP/web", 3);
    EXPECT_EQ(0u, CallsOf("ThrowNew"));
    ExpectException("java/lang/NoClassDefFoundError", "raised by the VM");
    Cleanup(handle);
}

struct AcquireStatusCase {
    SECURITY_STATUS status;
    const char *message;
};

class AcquireStatusTest : public ModuleTest, public ::testing::WithParamInterface<AcquireStatusCase> {};

// Success means exactly SEC_E_OK: even SEC_I_CONTINUE_NEEDED, which is not an error code, raises
// here. The status is printed as unsigned lower-case hex without padding, so 1 gives 0x1 and a
// status with all bits set gives 0xffffffff, not -1.
TEST_P(AcquireStatusTest, AnyStatusButOkRaisesWithTheStatusInHex)
{
    const AcquireStatusCase &c = GetParam();
    for (bool legacy : {false, true}) {
        if (legacy) {
            AttachAsWindowsNt4();
        }
        // A queued status answers one acquisition, so each pass of the loop queues its own.
        fakeProvider.acquireStatuses.push_back(c.status);
        jlong handle = Create();
        Initialize(handle, u"HTTP/web", 2);
        ExpectException("java/lang/Exception", c.message);
        // A failed acquisition does not end the record: the step still reaches the provider, which
        // shows whether the name was kept.
        ASSERT_NE(nullptr, Step(handle, nullptr));
        if (legacy) {
            EXPECT_EQ(nullptr, fakeProvider.initializeCalls.back().targetPointer);
        } else {
            EXPECT_TRUE(fakeProvider.initializeCalls.back().target == u"HTTP/web")
                << "the copy stays for the step and for cleanup";
        }
        Cleanup(handle);
        ExpectNoException();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, AcquireStatusTest,
    ::testing::Values(AcquireStatusCase{SEC_E_NO_CREDENTIALS, "AcquireCredentialsHandle, 0x8009030e"},
                      AcquireStatusCase{SEC_I_CONTINUE_NEEDED, "AcquireCredentialsHandle, 0x90312"},
                      AcquireStatusCase{SEC_E_SECPKG_NOT_FOUND, "AcquireCredentialsHandle, 0x80090305"},
                      AcquireStatusCase{(SECURITY_STATUS)0xFFFFFFFF, "AcquireCredentialsHandle, 0xffffffff"},
                      AcquireStatusCase{(SECURITY_STATUS)1, "AcquireCredentialsHandle, 0x1"}));

TEST_F(CredentialsTest, SecondInitialisationReleasesWhatTheRecordHeld)
{
    AllocationFaultsArm(0);
    jlong handle = CreateInitialized(u"HTTP/first");
    // The handle is copied by value because the second initialisation writes new credentials into
    // the same record, after which the pointer would no longer show the old ones.
    SecHandle first = *fakeProvider.acquireCalls[0].credentials;
    Initialize(handle, u"HTTP/second", 2);
    ExpectNoException();
    ASSERT_EQ(1u, fakeProvider.freeCredentialsCalls.size());
    EXPECT_EQ(first.dwLower, fakeProvider.freeCredentialsCalls[0].value.dwLower);
    // One live entry after two acquisitions means that the old credentials were released and the
    // new ones are still held.
    EXPECT_EQ(1u, fakeProvider.liveCredentials.size());
    ASSERT_NE(nullptr, Step(handle, nullptr));
    EXPECT_TRUE(fakeProvider.initializeCalls[0].target == u"HTTP/second");
    Cleanup(handle);
    ExpectNoException();
    EXPECT_EQ(1u, AllocationFaultsLive()) << "only the live-record set remains";
}

// The provider is made to fill the credentials block even though it reports failure. The next
// initialisation must release what is in the block, so the decision cannot rest on whether the
// earlier acquisition succeeded.
TEST_F(CredentialsTest, SecondInitialisationReleasesWhatAFailedAcquisitionLeft)
{
    fakeProvider.writeCredentialsOnFailure = true;
    fakeProvider.acquireStatuses.push_back(SEC_E_NO_CREDENTIALS);
    jlong handle = Create();
    Initialize(handle, u"HTTP/first", 3);
    ExpectException("java/lang/Exception", "AcquireCredentialsHandle, 0x8009030e");
    SecHandle left = *fakeProvider.acquireCalls[0].credentials;
    // Without a nonzero value here the failed call would have left nothing, and the release
    // expected below would prove nothing.
    ASSERT_NE(0u, left.dwLower);
    Initialize(handle, u"HTTP/second", 3);
    ExpectNoException();
    ASSERT_EQ(1u, fakeProvider.freeCredentialsCalls.size());
    EXPECT_EQ(left.dwLower, fakeProvider.freeCredentialsCalls[0].value.dwLower);
    Cleanup(handle);
}

// The release comes before the new acquisition, and its failure ends the call: the acquisition
// count stays at the one made by the first initialisation.
TEST_F(CredentialsTest, SecondInitialisationStopsWhenTheOldCredentialsCannotBeFreed)
{
    jlong handle = CreateInitialized(u"HTTP/first");
    fakeProvider.freeCredentialsStatuses.push_back(SEC_E_INVALID_HANDLE);
    Initialize(handle, u"HTTP/second", 2);
    ExpectException("java/lang/Exception", "FreeCredentialsHandle, 0x80090301");
    EXPECT_EQ(1u, fakeProvider.acquireCalls.size());
    Cleanup(handle);
}

/* A second initialisation refused for its name, or whose copy fails, changes nothing: the
 * record keeps its name and its credentials, and the next step uses both. */
TEST_F(CredentialsTest, RefusedSecondInitialisationLeavesTheRecordAsItWas)
{
    for (bool copyFails : {false, true}) {
        SCOPED_TRACE(copyFails ? "the copy fails" : "a null name");
        jlong handle = CreateInitialized(u"HTTP/first");
        SecHandle first = *fakeProvider.acquireCalls.back().credentials;
        if (copyFails) {
            // Arming after the first initialisation makes the second name's copy the allocation
            // that fails.
            AllocationFaultsArm(1);
            Initialize(handle, u"HTTP/second", 3);
            AllocationFaultsDisarm();
            ExpectException("java/lang/OutOfMemoryError", "CopyServicePrincipalName");
        } else {
            JNI_METHOD(nativeInitialize2)(env, receiver, handle, nullptr, 3);
            ExpectException("java/lang/NullPointerException", "servicePrincipalName");
        }
        // No release may have happened yet, which requires the new name to be checked and copied
        // before the old credentials are given up. In the other order a failed copy would leave
        // the record without credentials.
        EXPECT_TRUE(fakeProvider.freeCredentialsCalls.empty()) << "the credentials were ended";
        ASSERT_NE(nullptr, Step(handle, nullptr));
        const FakeInitializeCall &step = fakeProvider.initializeCalls.back();
        EXPECT_TRUE(step.target == u"HTTP/first");
        EXPECT_EQ(first.dwLower, step.credentialsValue.dwLower);
        Cleanup(handle);
        ExpectNoException();
        // The cleanup just above releases this pass's credentials. Left in the log, that call
        // would make the emptiness check fail in the next pass.
        fakeProvider.freeCredentialsCalls.clear();
    }
}

/* Once given back, the old credentials are forgotten: a second initialisation whose
 * acquisition fails leaves an empty block, and cleanup releases nothing twice. */
TEST_F(CredentialsTest, FailedSecondInitialisationLeavesNothingToReleaseTwice)
{
    jlong handle = CreateInitialized(u"HTTP/first");
    SecHandle first = *fakeProvider.acquireCalls[0].credentials;
    fakeProvider.acquireStatuses.push_back(SEC_E_NO_CREDENTIALS);
    Initialize(handle, u"HTTP/second", 3);
    ExpectException("java/lang/Exception", "AcquireCredentialsHandle, 0x8009030e");
    Cleanup(handle);
    ExpectNoException();
    // The count is taken after cleanup, so the single release is the one made by the second
    // initialisation. Here the failed acquisition writes nothing into the block, so cleanup must
    // find it empty.
    ASSERT_EQ(1u, fakeProvider.freeCredentialsCalls.size()) << "released twice";
    EXPECT_EQ(first.dwLower, fakeProvider.freeCredentialsCalls[0].value.dwLower);
}

} // namespace
