/* The token step: InitializeSecurityContextW's arguments, its statuses, and the result array. */
#include "modulefixture.h"

namespace {

using TokenStepTest = ModuleTest;

// A null input and an empty array both mean there is no server token yet, so each must open a new
// context. Both passes use one handle: the second is a restart on a record that already holds a
// context, yet the provider must still see a null current context.
TEST_F(TokenStepTest, FirstStepStartsANewContextWithTheRecordsArguments)
{
    jlong handle = CreateInitialized(u"postgres/db.example.com:5432");
    for (jbyteArray input : {(jbyteArray) nullptr, Array({})}) {
        // Clearing the log on each pass makes the counts below cover just this step, not the setup
        // or the earlier pass.
        jvm->calls.clear();
        jbyteArray token = Step(handle, input);
        ExpectNoException();
        ASSERT_NE(nullptr, token);
        EXPECT_EQ(0u, CallsOf("GetByteArrayElements")) << "no server token, no elements";
        // An empty array has to be asked for its length before it can be told from a real token; a
        // null one must not be passed to the VM for that.
        EXPECT_EQ(input != nullptr ? 1u : 0u, CallsOf("GetArrayLength"));
        const FakeInitializeCall &call = fakeProvider.initializeCalls.back();
        // On the first pass front() and back() are the same record, so the pointer comparisons
        // below gain their force on the second pass, where they show that target, context block
        // and attributes are reused across steps.
        const FakeInitializeCall &first = fakeProvider.initializeCalls.front();
        EXPECT_EQ(fakeProvider.acquireCalls[0].credentials, call.credentials);
        EXPECT_EQ(nullptr, call.currentContext);
        EXPECT_NE(nullptr, call.targetPointer);
        EXPECT_EQ(first.targetPointer, call.targetPointer) << "the record's one copy";
        EXPECT_TRUE(call.target == u"postgres/db.example.com:5432");
        EXPECT_EQ(0x81Fu, call.requirements);
        EXPECT_EQ(0u, call.reserved1);
        EXPECT_EQ((ULONG)SECURITY_NATIVE_DREP, call.dataRepresentation);
        EXPECT_FALSE(call.hasInput);
        EXPECT_EQ(0u, call.reserved2);
        EXPECT_NE(nullptr, call.newContext);
        EXPECT_EQ(first.newContext, call.newContext) << "the record's one context block";
        EXPECT_EQ(0u, call.outputVersion);
        EXPECT_EQ(1u, call.outputCount);
        EXPECT_EQ((ULONG)SECBUFFER_TOKEN, call.outputType);
        EXPECT_EQ(12288u, call.outputCapacity);
        EXPECT_NE(nullptr, call.attributes);
        EXPECT_EQ(first.attributes, call.attributes);
        // Zero here shows that the expiry field is cleared before the provider is called, so
        // nothing from the earlier pass is left in it on the second.
        EXPECT_EQ(0, call.expiryAtCall);
    }
    Cleanup(handle);
}

// A step with a non-empty server token continues the handshake: the block that the first call
// filled goes in as the current context and also as the place for the new one. The test therefore
// needs a completed first step before the one it examines.
TEST_F(TokenStepTest, ContinuationHandsTheServerTokenAndTheSameBlockAsCurrentAndNew)
{
    jlong handle = CreateInitialized();
    ASSERT_NE(nullptr, Step(handle, nullptr));
    PCtxtHandle block = fakeProvider.initializeCalls[0].newContext;
    // The handle is copied by value because the continuation receives the same block as its output
    // and may change it; the pointer alone could not show what was in it before the step.
    SecHandle context = *block;
    std::vector<jbyte> server = Bytes("server says hello");
    // The trailing 0 and -1 show that the array's length decides the size, not a terminator, and
    // that a byte with its high bit set passes through unchanged.
    server.push_back(0);
    server.push_back(-1);
    jvm->calls.clear();

    jbyteArray serverToken = Array(server);
    jbyteArray token = Step(handle, serverToken);
    ExpectNoException();
    ASSERT_NE(nullptr, token);
    const FakeInitializeCall &call = fakeProvider.initializeCalls.back();
    EXPECT_EQ(block, call.currentContext);
    EXPECT_EQ(block, call.newContext);
    EXPECT_EQ(context.dwLower, call.currentContextValue.dwLower);
    ASSERT_TRUE(call.hasInput);
    EXPECT_EQ(0u, call.inputVersion);
    ASSERT_EQ(1u, call.input.size());
    EXPECT_EQ((ULONG)SECBUFFER_TOKEN, call.input[0].type);
    EXPECT_EQ(server.size(), call.input[0].size);
    // The fake keeps what it read as unsigned bytes, so they are turned into jbyte before the
    // comparison; -1 in the array is 0xFF on the provider's side.
    EXPECT_EQ(Bytes(std::vector<unsigned char>(call.input[0].bytes)), server);
    EXPECT_EQ(server, FakeJvmBytes(serverToken)) << "the caller's array stays as it was";
    EXPECT_TRUE(fakeProvider.deleteCalls.empty()) << "a continuation never deletes the context";
    Cleanup(handle);
}

// The returned array must be as long as the count the provider reports, not as long as the area it
// was offered: 777 bytes out of 12288. Each status gets its own record, so both are tried on a
// first step.
TEST_F(TokenStepTest, BothSuccessStatusesReturnExactlyTheProducedBytes)
{
    for (SECURITY_STATUS status : {SEC_E_OK, SEC_I_CONTINUE_NEEDED}) {
        jlong handle = CreateInitialized();
        std::string produced(777, '\0');
        for (size_t i = 0; i < produced.size(); i++) {
            // The pattern runs through every byte value in 256 positions, since 31 is odd. Index 8
            // gives 8 * 31 + 7 = 255, and index 231 gives 7168, which is 0 in the low byte, so a
            // copy that stopped at a zero would come out short.
            produced[i] = (char)(i * 31 + 7);
        }
        fakeProvider.steps.push_back(StepOf(status, produced));
        jbyteArray token = Step(handle, nullptr);
        ExpectNoException();
        ASSERT_NE(nullptr, token);
        EXPECT_EQ(Bytes(produced), FakeJvmBytes(token));
        Cleanup(handle);
    }
}

// An empty token with a success status is a normal outcome, and the Java caller sees null with no
// exception pending. A caller can thus tell it from a failure, which also returns null but raises.
// The first step and two continuations are tried.
TEST_F(TokenStepTest, NothingToSendGivesNullWithoutException)
{
    jlong handle = CreateInitialized();
    fakeProvider.steps.push_back(StepOf(SEC_I_CONTINUE_NEEDED, ""));
    EXPECT_EQ(nullptr, Step(handle, nullptr));
    ExpectNoException();
    for (SECURITY_STATUS status : {SEC_E_OK, SEC_I_CONTINUE_NEEDED}) {
        fakeProvider.steps.push_back(StepOf(status, ""));
        EXPECT_EQ(nullptr, Step(handle, Array(Bytes("last server token"))));
        ExpectNoException();
        // The log is not cleared in this test, so zero also covers the first step: no empty array
        // is made and then dropped.
        EXPECT_EQ(0u, CallsOf("NewByteArray"));
    }
    Cleanup(handle);
}

// One refused status with the full text expected in the exception: the name of the call, then the
// status in lower-case hex without leading zeros, so 0x00090313 appears as 0x90313.
struct FailureStatusCase {
    SECURITY_STATUS status;
    const char *message;
};

class StepFailureTest : public ModuleTest, public ::testing::WithParamInterface<FailureStatusCase> {};

// The failing step is a continuation, so there is an input array whose elements must be released
// although the step raises. The fake is told to produce a token along with the failure, to show
// that the status decides and the bytes are not handed on.
TEST_P(StepFailureTest, FailureRaisesReturnsNoTokenAndReleasesTheInput)
{
    const FailureStatusCase &c = GetParam();
    jlong handle = CreateInitialized();
    ASSERT_NE(nullptr, Step(handle, nullptr));
    fakeProvider.steps.push_back(StepOf(c.status, "a token that must not reach Java"));
    // The earlier successful step made a result array of its own; without this clear it would be
    // counted against the failing step below.
    jvm->calls.clear();
    EXPECT_EQ(nullptr, Step2(handle, Array(Bytes("server")), 0x81F));
    ExpectException("java/lang/Exception", c.message);
    EXPECT_EQ(1u, CallsOf("ReleaseByteArrayElements"));
    EXPECT_EQ(0u, CallsOf("NewByteArray"));
    Cleanup(handle);
}

// Three of these values are positive, so a test of the sign alone would let them pass as success;
// the step accepts just SEC_E_OK and SEC_I_CONTINUE_NEEDED. SEC_E_BUFFER_TOO_SMALL is here because
// on a continuation it is reported at once, where a first step would be tried again.
INSTANTIATE_TEST_SUITE_P(
    Statuses, StepFailureTest,
    ::testing::Values(FailureStatusCase{SEC_E_INVALID_TOKEN, "InitializeSecurityContext, 0x80090308"},
                      FailureStatusCase{SEC_I_COMPLETE_NEEDED, "InitializeSecurityContext, 0x90313"},
                      FailureStatusCase{SEC_I_COMPLETE_AND_CONTINUE, "InitializeSecurityContext, 0x90314"},
                      FailureStatusCase{SEC_E_BUFFER_TOO_SMALL, "InitializeSecurityContext, 0x80090321"},
                      FailureStatusCase{(SECURITY_STATUS)0x00000001, "InitializeSecurityContext, 0x1"}));

/* A failed step reports the provider's own status, whatever byte count it left behind. */
TEST_F(TokenStepTest, FailureReportsTheProvidersStatusWhateverItsByteCount)
{
    jlong handle = CreateInitialized();
    // The counts are nothing, one byte over the area, and the largest ULONG. On a success an
    // oversized count is itself refused with 0x80090304, so the status has to be looked at before
    // the count, or the provider's 0x80090308 would be hidden.
    for (ULONG produced : {(ULONG)0, (ULONG)TOKEN_AREA_SIZE + 1, (ULONG)0xFFFFFFFF}) {
        FakeStep step = StepOf(SEC_E_INVALID_TOKEN, "partial");
        step.overrideProduced = true;
        step.produced = produced;
        fakeProvider.steps.push_back(step);
        EXPECT_EQ(nullptr, Step(handle, nullptr));
        ExpectException("java/lang/Exception", "InitializeSecurityContext, 0x80090308");
    }
    Cleanup(handle);
}

// The flags arrive as a signed jint and leave as an unsigned ULONG with the same bits: -1 must
// become 0xFFFFFFFF, and 0 must stay 0 and not be replaced by a default. The values -1 and
// 0x7FFFFFFF also contain ISC_REQ_ALLOCATE_MEMORY, so those two steps take the path with a
// provider-allocated buffer.
TEST_F(TokenStepTest, RequirementsReachTheProviderBitForBit)
{
    jlong handle = CreateInitialized();
    const jint values[] = {0, 0x81F, -1, (jint)0x80000000, 0x10, 0x7FFFFFFF, 0x20000};
    for (jint value : values) {
        Step2(handle, nullptr, value);
        ExpectNoException();
        EXPECT_EQ((ULONG)value, fakeProvider.initializeCalls.back().requirements) << std::hex << value;
    }
    Cleanup(handle);
}

// One VM call made to fail during a step. With withInput the step under test is a continuation,
// otherwise it is the first. The mode says whether the VM leaves an exception pending along with
// its null, or returns bare null and leaves the raising to the module.
struct HostFailureCase {
    const char *name;
    const char *hostCall;
    int nth; /* which call of that name fails */
    bool withInput;
    FakeFaultMode mode;
};

class StepHostFailureTest : public ModuleTest, public ::testing::WithParamInterface<HostFailureCase> {};

// The two host calls fail on opposite sides of the provider call: the input's elements are fetched
// before it, the result array is made after it. That decides whether the provider's context has
// changed by the time the exception is raised.
TEST_P(StepHostFailureTest, HostFailureRaisesOutOfMemoryOrLetsTheVmExceptionStand)
{
    const HostFailureCase &c = GetParam();
    jlong handle = CreateInitialized();
    if (c.withInput) {
        ASSERT_NE(nullptr, Step(handle, nullptr));
    }
    size_t providerCallsBefore = fakeProvider.initializeCalls.size();
    SecHandle contextBefore = {0, 0};
    // Without input no provider call has been made yet, so there is no initializeCalls[0] to read
    // the block from.
    if (c.withInput) {
        contextBefore = *fakeProvider.initializeCalls[0].newContext;
    }
    // The nth count must begin at the step under test. The setup step of a continuation has
    // already made one NewByteArray call, so without this reset nth = 1 would refer to a call in
    // the past.
    jvm->callCounts.clear();
    FakeJvmFailCall(jvm, c.hostCall, c.nth, c.mode);
    // Marks where the step's own calls begin in the log, so that the search for FindClass below
    // does not meet one from the setup.
    size_t callsBefore = jvm->calls.size();

    EXPECT_EQ(nullptr, Step2(handle, c.withInput ? Array(Bytes("server")) : nullptr, 0x81F));

    if (c.mode == FAULT_NULL_WITH_EXCEPTION) {
        ExpectException("java/lang/OutOfMemoryError", "raised by the VM");
        for (size_t i = callsBefore; i < jvm->calls.size(); i++) {
            // Looking up a class is the first move in raising a new exception, and JNI does not
            // allow it while one is pending. Its absence shows that the VM's own OutOfMemoryError
            // was left to stand.
            EXPECT_NE("FindClass", jvm->calls[i]);
        }
    } else {
        ExpectException("java/lang/OutOfMemoryError", "nativeGetSecurityToken");
    }
    bool inputFailed = std::string(c.hostCall) == "GetByteArrayElements" && c.withInput && c.nth == 1;
    // If the input could not be read, the provider must not be called at all, so the count stays
    // the same; in the other cases exactly one call is added.
    EXPECT_EQ(providerCallsBefore + (inputFailed ? 0 : 1), fakeProvider.initializeCalls.size());
    PCtxtHandle block = fakeProvider.initializeCalls.empty() ? nullptr
                                                             : fakeProvider.initializeCalls[0].newContext;
    if (inputFailed) {
        EXPECT_EQ(contextBefore.dwLower, block->dwLower) << "untouched";
    } else {
        /* The context has moved on; only the token it produced is lost. */
        EXPECT_EQ(1u, fakeProvider.liveContexts.count(block->dwLower));
    }
    Cleanup(handle);
}

// Both host calls are tried in both fault modes, and the result array also after a continuation,
// where input elements were held as well. The lambda uses the name field as the test's suffix, so
// names have to be unique and free of spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Failures, StepHostFailureTest,
    ::testing::Values(
        HostFailureCase{"InputElements", "GetByteArrayElements", 1, true, FAULT_NULL_WITHOUT_EXCEPTION},
        HostFailureCase{"InputElementsVm", "GetByteArrayElements", 1, true, FAULT_NULL_WITH_EXCEPTION},
        HostFailureCase{"ResultArray", "NewByteArray", 1, false, FAULT_NULL_WITHOUT_EXCEPTION},
        HostFailureCase{"ResultArrayVm", "NewByteArray", 1, false, FAULT_NULL_WITH_EXCEPTION},
        HostFailureCase{"ResultArrayAfterInput", "NewByteArray", 1, true, FAULT_NULL_WITHOUT_EXCEPTION},
        HostFailureCase{"ResultArrayAfterInputVm", "NewByteArray", 1, true, FAULT_NULL_WITH_EXCEPTION}),
    [](const ::testing::TestParamInfo<HostFailureCase> &info) { return std::string(info.param.name); });

// Starting over on a record that still holds a context must delete that context first, because the
// new one goes into the same block and would overwrite the last copy of the old handle.
TEST_F(TokenStepTest, NewHandshakeOnARecordWithAContextDeletesTheOldOne)
{
    jlong handle = CreateInitialized();
    ASSERT_NE(nullptr, Step(handle, nullptr));
    // Taken by value before the restart, which replaces the contents of the block.
    SecHandle old = *fakeProvider.initializeCalls[0].newContext;
    ASSERT_NE(nullptr, Step(handle, nullptr));
    ExpectNoException();
    ASSERT_EQ(1u, fakeProvider.deleteCalls.size());
    EXPECT_EQ(old.dwLower, fakeProvider.deleteCalls[0].value.dwLower);
    EXPECT_EQ(nullptr, fakeProvider.initializeCalls.back().currentContext);
    EXPECT_EQ(1u, fakeProvider.liveContexts.size());

    // Second part: the provider now refuses the deletion. The step has to stop there and report
    // the status of the delete call; the count of two InitializeSecurityContextW calls shows that
    // no third one followed.
    fakeProvider.deleteStatuses.push_back(SEC_E_INVALID_HANDLE);
    EXPECT_EQ(nullptr, Step(handle, nullptr));
    ExpectException("java/lang/Exception", "DeleteSecurityContext, 0x80090301");
    EXPECT_EQ(2u, fakeProvider.initializeCalls.size()) << "no new context over one not deleted";
    Cleanup(handle);
}

// With ISC_REQ_ALLOCATE_MEMORY the token lies in memory the provider owns. It has to be copied
// into the Java array before FreeContextBuffer, and that release has to happen exactly once.
TEST_F(TokenStepTest, ProviderAllocatedTokenIsCopiedAndHandedBack)
{
    jlong handle = CreateInitialized();
    fakeProvider.steps.push_back(StepOf(SEC_I_CONTINUE_NEEDED, "allocated by the provider"));
    jbyteArray token = Step2(handle, nullptr, 0x81F | ISC_REQ_ALLOCATE_MEMORY);
    ExpectNoException();
    ASSERT_NE(nullptr, token);
    EXPECT_EQ(Bytes("allocated by the provider"), FakeJvmBytes(token));
    EXPECT_EQ(1u, fakeProvider.freedContextBuffers.size());
    Cleanup(handle);
}

// Three steps check two kinds of memory. The first leaves the secret in the module's own area, the
// second produces nothing and so exposes what the area held when it was called, and the third has
// the provider allocate the buffer.
TEST_F(TokenStepTest, ProducedBytesAreClearedAfterTheCopy)
{
    jlong handle = CreateInitialized();
    const std::string secret = "NTLM response derived from a password";
    fakeProvider.steps.push_back(StepOf(SEC_I_CONTINUE_NEEDED, secret));
    fakeProvider.steps.push_back(StepOf(SEC_E_OK, ""));
    fakeProvider.steps.push_back(StepOf(SEC_I_CONTINUE_NEEDED, secret));
    ASSERT_NE(nullptr, Step(handle, nullptr));
    // The result is ignored because this step was given an empty token and returns null; it is
    // here for the snapshot of the area that the fake takes at the call.
    Step(handle, Array(Bytes("server")));
    ASSERT_NE(nullptr, Step2(handle, Array(Bytes("server")), 0x81F | ISC_REQ_ALLOCATE_MEMORY));

    /* The provider's own buffer is handed back cleared. */
    ASSERT_EQ(1u, fakeProvider.freedBufferContents.size());
    EXPECT_EQ(std::vector<unsigned char>(secret.size(), 0), fakeProvider.freedBufferContents[0]);

    /* The token area is the step's own stack: the next step at the same depth finds it again
     * and shows what the previous one left there. */
    const FakeInitializeCall &first = fakeProvider.initializeCalls[0];
    const FakeInitializeCall &second = fakeProvider.initializeCalls[1];
    Cleanup(handle);
    /* Both steps are made from here, at the same depth, so their areas coincide. */
    ASSERT_EQ(second.outputArea, first.outputArea) << "the token area moved: nothing to compare";
    EXPECT_EQ(std::vector<unsigned char>(secret.size(), 0),
              std::vector<unsigned char>(second.areaAtCall.begin(),
                                         second.areaAtCall.begin() + (long)secret.size()));
}

/* After a failed try the provider may have written beyond the byte count it reports: the whole
 * area of the module's that it was given is wiped, the stack area and the large one alike. */
struct FailedWipeCase {
    const char *name;
    bool retried;           /* the first try did not fit and was tried again */
    SECURITY_STATUS status; /* of the try that fails */
};

class FailedWipeTest : public ModuleTest, public ::testing::WithParamInterface<FailedWipeCase> {};

// The step under test is followed by an ordinary one whose snapshot shows the stack area as the
// earlier step left it. The large area cannot be looked at that way, since it is freed, so the
// allocation watch checks its contents at the moment of the free.
TEST_P(FailedWipeTest, FailedTryWipesTheWholeArea)
{
    const FailedWipeCase &c = GetParam();
    const std::string secret = "NTLM response bytes beyond the reported count";
    jlong handle = CreateInitialized();
    FakeStep failed = StepOf(c.status, secret);
    failed.overrideProduced = true;
    // The fake writes the whole secret but reports 4 bytes. A wipe that trusted the count would
    // clear those 4 and leave the rest behind.
    failed.produced = 4;
    if (c.retried) {
        FakeStep tooBig = StepOf(SEC_E_BUFFER_TOO_SMALL, secret);
        tooBig.overrideProduced = true;
        tooBig.produced = 4;
        fakeProvider.steps.push_back(tooBig);
        // With SEC_I_CONTINUE_NEEDED the retry succeeds with 20000 bytes and the step as a whole
        // returns a token; the stack area of the refused first try must be wiped all the same.
        // With another status the retry itself fails, after writing the secret into the large
        // area.
        fakeProvider.steps.push_back(c.status == SEC_I_CONTINUE_NEEDED
                                         ? StepOf(SEC_I_CONTINUE_NEEDED, std::string(20000, 'K'))
                                         : failed);
    } else {
        fakeProvider.steps.push_back(failed);
    }
    fakeProvider.steps.push_back(StepOf(SEC_I_CONTINUE_NEEDED, "next"));
    // Sets the watch to blocks of the large area's size; passing 0 at the end of the test turns it
    // off again for the tests that follow.
    AllocationWatchWipe(LARGE_TOKEN_AREA_SIZE);

    /* Both steps are made from here, at the same depth, so their stack areas coincide and the
     * second shows what the first left there. */
    for (int step = 0; step < 2; step++) {
        Step(handle, nullptr);
        // The step may have raised, depending on the case; the pending exception is dropped so
        // that the second step can make its JNI calls.
        FakeJvmClearException(jvm);
    }
    // In the retried cases there are three provider calls, the middle one with the large area. The
    // first and the last are the two that used the stack area, which is why they are compared.
    const FakeInitializeCall &next = fakeProvider.initializeCalls.back();
    const FakeInitializeCall &first = fakeProvider.initializeCalls.front();
    ASSERT_EQ(first.outputArea, next.outputArea) << "the token area moved: nothing to compare";
    EXPECT_EQ(std::vector<unsigned char>(secret.size(), 0),
              std::vector<unsigned char>(next.areaAtCall.begin(), next.areaAtCall.begin() + (long)secret.size()));
    // The second step's token is a few bytes long and fits on the stack, so a large area is freed
    // once if the first step was retried and not at all otherwise.
    EXPECT_EQ(c.retried ? 1 : 0, AllocationWatchedFrees());
    EXPECT_EQ(0, AllocationWatchedUnwiped()) << "the large area is wiped whole";
    AllocationWatchWipe(0);
    Cleanup(handle);
}

INSTANTIATE_TEST_SUITE_P(
    Tries, FailedWipeTest,
    ::testing::Values(FailedWipeCase{"FailedStep", false, SEC_E_INVALID_TOKEN},
                      FailedWipeCase{"RefusedInformational", false, SEC_I_COMPLETE_NEEDED},
                      FailedWipeCase{"FirstTryBeforeTheRetry", true, SEC_I_CONTINUE_NEEDED},
                      FailedWipeCase{"FailedRetry", true, SEC_E_INVALID_TOKEN}),
    [](const ::testing::TestParamInfo<FailedWipeCase> &info) { return std::string(info.param.name); });

/* With ISC_REQ_ALLOCATE_MEMORY a provider that produces nothing may leave the buffer pointer as
 * the module set it: that is the module's own area, never handed to FreeContextBuffer. */
TEST_F(TokenStepTest, NoTokenInAProviderBufferHandsNothingBack)
{
    // The first step makes a context, so the next two are continuations. Between them they cover
    // both accepted statuses and an error, each without a token, and in none may FreeContextBuffer
    // be called.
    jlong handle = CreateInitialized();
    fakeProvider.steps.push_back(StepOf(SEC_I_CONTINUE_NEEDED, ""));
    fakeProvider.steps.push_back(StepOf(SEC_E_OK, ""));
    fakeProvider.steps.push_back(StepOf(SEC_E_INVALID_TOKEN, ""));
    EXPECT_EQ(nullptr, Step2(handle, nullptr, 0x81F | ISC_REQ_ALLOCATE_MEMORY));
    ExpectNoException();
    EXPECT_EQ(nullptr, Step2(handle, Array(Bytes("server")), 0x81F | ISC_REQ_ALLOCATE_MEMORY));
    ExpectNoException();
    EXPECT_EQ(nullptr, Step2(handle, Array(Bytes("server")), 0x81F | ISC_REQ_ALLOCATE_MEMORY));
    ExpectException("java/lang/Exception", "InitializeSecurityContext, 0x80090308");
    EXPECT_TRUE(fakeProvider.freedContextBuffers.empty());
    Cleanup(handle);
}

// One oversized token and how the step should end. failAllocation is the number of the allocation
// that fails, so 1 leaves the step without its large area; retryStatus is what the provider
// answers to the second try.
struct LargeTokenCase {
    const char *name;
    size_t tokenSize;
    bool withInput;
    int failAllocation; /* 0: none */
    SECURITY_STATUS retryStatus;
    const char *message; /* null: the token comes back */
};

class LargeTokenTest : public ModuleTest, public ::testing::WithParamInterface<LargeTokenCase> {};

// Only a first step is tried again, and just once. The stack area is offered first; on
// SEC_E_BUFFER_TOO_SMALL a 65535-byte area is allocated, offered from a null current context, then
// wiped and freed however the retry ends.
TEST_P(LargeTokenTest, FirstStepThatDoesNotFitIsRetriedOnceWithTheLargestArea)
{
    const LargeTokenCase &c = GetParam();
    jlong handle = CreateInitialized();
    if (c.withInput) {
        ASSERT_NE(nullptr, Step(handle, nullptr));
    }
    std::string big(c.tokenSize, 'K');
    FakeStep step = StepOf(SEC_I_CONTINUE_NEEDED, big);
    fakeProvider.steps.push_back(step); /* too big for 12288: the fake answers BUFFER_TOO_SMALL */
    if (c.retryStatus != SEC_I_CONTINUE_NEEDED) {
        fakeProvider.steps.push_back(StepOf(c.retryStatus, ""));
    } else {
        // The same step is queued a second time because the first copy is used up by the refusal.
        // A continuation, or a first step that gets no large area, leaves this second copy unused.
        fakeProvider.steps.push_back(step);
    }
    // Both baselines are taken after the setup step of a continuation, so the differences below
    // belong to the step under test alone.
    size_t before = fakeProvider.initializeCalls.size();
    size_t heldBefore = AllocationFaultsLive();
    AllocationWatchWipe(LARGE_TOKEN_AREA_SIZE);
    AllocationFaultsArm(c.failAllocation);

    jbyteArray token = Step(handle, c.withInput ? Array(Bytes("server")) : nullptr);

    size_t calls = fakeProvider.initializeCalls.size() - before;
    if (c.message == nullptr) {
        ExpectNoException();
        ASSERT_NE(nullptr, token);
        EXPECT_EQ(Bytes(big), FakeJvmBytes(token));
        ASSERT_EQ(2u, calls);
        EXPECT_EQ(65535u, fakeProvider.initializeCalls.back().outputCapacity);
        EXPECT_EQ(nullptr, fakeProvider.initializeCalls.back().currentContext);
    } else {
        EXPECT_EQ(nullptr, token);
        ExpectException(c.failAllocation ? "java/lang/OutOfMemoryError" : "java/lang/Exception", c.message);
        // The condition groups as (withInput or failAllocation) ? 1 : 2. A continuation stops
        // after its one call, and a failed allocation stops before the retry; that leaves two
        // calls for the case where the retry itself is refused.
        EXPECT_EQ(c.withInput || c.failAllocation ? 1u : 2u, calls);
    }
    EXPECT_EQ(heldBefore, AllocationFaultsLive()) << "the large area is freed";
    // The large area exists only when a first step was retried and its allocation succeeded. In
    // the other cases the watch must see no free at all.
    bool allocated = !c.withInput && c.failAllocation == 0;
    EXPECT_EQ(allocated ? 1 : 0, AllocationWatchedFrees());
    EXPECT_EQ(0, AllocationWatchedUnwiped()) << "the large area is wiped before it is freed";
    AllocationWatchWipe(0);
    AllocationFaultsDisarm();
    Cleanup(handle);
}

// 65535 is exactly the capacity offered on the retry, so it checks the upper edge: a count equal
// to the area is accepted, with no byte kept back.
INSTANTIATE_TEST_SUITE_P(
    Cases, LargeTokenTest,
    ::testing::Values(
        LargeTokenCase{"RetriedAndReturned", 20000, false, 0, SEC_I_CONTINUE_NEEDED, nullptr},
        LargeTokenCase{"LargestTokenFits", 65535, false, 0, SEC_I_CONTINUE_NEEDED, nullptr},
        LargeTokenCase{"RetryFails", 20000, false, 0, SEC_E_BUFFER_TOO_SMALL,
                       "InitializeSecurityContext, 0x80090321"},
        LargeTokenCase{"NoAreaForRetry", 20000, false, 1, SEC_I_CONTINUE_NEEDED, "nativeGetSecurityToken"},
        LargeTokenCase{"ContinuationIsNotRetried", 20000, true, 0, SEC_I_CONTINUE_NEEDED,
                       "InitializeSecurityContext, 0x80090321"}),
    [](const ::testing::TestParamInfo<LargeTokenCase> &info) { return std::string(info.param.name); });

/* A success that names a token but gives no buffer to read it from is the provider's fault,
 * not "nothing to send". */
TEST_F(TokenStepTest, ProviderBufferReportedButNotGivenIsRefused)
{
    jlong handle = CreateInitialized();
    FakeStep step = StepOf(SEC_I_CONTINUE_NEEDED, "a token never delivered");
    // The fake then reports the token's length together with a null buffer pointer. Copying from
    // it would crash, and returning null would look like an empty token, so the step raises
    // 0x80090304, SEC_E_INTERNAL_ERROR, although the provider reported success.
    step.reportNullBuffer = true;
    fakeProvider.steps.push_back(step);
    EXPECT_EQ(nullptr, Step2(handle, nullptr, 0x81F | ISC_REQ_ALLOCATE_MEMORY));
    ExpectException("java/lang/Exception", "InitializeSecurityContext, 0x80090304");
    EXPECT_EQ(0u, CallsOf("NewByteArray"));
    Cleanup(handle);
}

/* Once deleted before a restart, the old context is forgotten: a restart whose first step
 * fails leaves an empty block, and cleanup deletes nothing twice. */
TEST_F(TokenStepTest, FailedRestartLeavesNothingToDeleteTwice)
{
    jlong handle = CreateInitialized();
    ASSERT_NE(nullptr, Step(handle, nullptr));
    SecHandle old = *fakeProvider.initializeCalls[0].newContext;
    // The restart deletes the old context and then fails before a new one is made. If the block
    // still held the old handle at that point, Cleanup would send it to the provider again, and
    // the count below would be 2.
    fakeProvider.steps.push_back(StepOf(SEC_E_NO_CREDENTIALS, ""));
    EXPECT_EQ(nullptr, Step(handle, nullptr));
    ExpectException("java/lang/Exception", "InitializeSecurityContext, 0x8009030e");
    Cleanup(handle);
    ExpectNoException();
    ASSERT_EQ(1u, fakeProvider.deleteCalls.size()) << "deleted twice";
    EXPECT_EQ(old.dwLower, fakeProvider.deleteCalls[0].value.dwLower);
}

TEST_F(TokenStepTest, ByteCountBeyondTheAreaIsRefusedNotRead)
{
    jlong handle = CreateInitialized();
    FakeStep step = StepOf(SEC_I_CONTINUE_NEEDED, "short");
    step.overrideProduced = true;
    // One byte past the area is the smallest count that has to be refused. The fake wrote just the
    // five bytes of "short", so trusting the count would read past the end of the area and hand
    // stack contents to Java.
    step.produced = TOKEN_AREA_SIZE + 1;
    fakeProvider.steps.push_back(step);
    EXPECT_EQ(nullptr, Step(handle, nullptr));
    ExpectException("java/lang/Exception", "InitializeSecurityContext, 0x80090304");
    EXPECT_EQ(0u, CallsOf("NewByteArray"));
    Cleanup(handle);
}

// One way for a step with a provider-allocated buffer to end. A null exceptionClass means that the
// token is returned; failHostCall names a VM call that fails after the provider has succeeded.
struct ProviderBufferCase {
    const char *name;
    SECURITY_STATUS status;
    const char *failHostCall; /* null: none */
    const char *exceptionClass; /* null: a token comes back */
    const char *message;
};

class ProviderBufferTest : public ModuleTest, public ::testing::WithParamInterface<ProviderBufferCase> {};

// Once the provider has handed over a buffer, the module owes it one FreeContextBuffer call,
// whether the step returns a token, refuses the status or cannot create the Java array.
TEST_P(ProviderBufferTest, ProviderBufferIsHandedBackOnEveryPath)
{
    const ProviderBufferCase &c = GetParam();
    jlong handle = CreateInitialized();
    fakeProvider.steps.push_back(StepOf(c.status, "in the provider's own buffer"));
    if (c.failHostCall != nullptr) {
        FakeJvmFailCall(jvm, c.failHostCall, 1, FAULT_NULL_WITHOUT_EXCEPTION);
    }
    jbyteArray token = Step2(handle, nullptr, 0x81F | ISC_REQ_ALLOCATE_MEMORY);
    if (c.exceptionClass == nullptr) {
        ExpectNoException();
        ASSERT_NE(nullptr, token);
    } else {
        EXPECT_EQ(nullptr, token);
        ExpectException(c.exceptionClass, c.message);
    }
    EXPECT_EQ(1u, fakeProvider.freedContextBuffers.size());
    /* Whatever the module makes of a status that is not an error, the byte count it came with
     * names token bytes, and they are wiped before the buffer goes back. */
    if (c.status >= 0) {
        ASSERT_EQ(1u, fakeProvider.freedBufferContents.size());
        EXPECT_EQ(std::vector<unsigned char>(fakeProvider.freedBufferContents[0].size(), 0),
                  fakeProvider.freedBufferContents[0]);
    }
    Cleanup(handle);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ProviderBufferTest,
    ::testing::Values(ProviderBufferCase{"Success", SEC_E_OK, nullptr, nullptr, nullptr},
                      ProviderBufferCase{"ProviderFailure", SEC_I_COMPLETE_NEEDED, nullptr,
                                         "java/lang/Exception", "InitializeSecurityContext, 0x90313"},
                      ProviderBufferCase{"ProviderCompleteAndContinue", SEC_I_COMPLETE_AND_CONTINUE, nullptr,
                                         "java/lang/Exception", "InitializeSecurityContext, 0x90314"},
                      ProviderBufferCase{"ProviderError", SEC_E_INVALID_TOKEN, nullptr,
                                         "java/lang/Exception", "InitializeSecurityContext, 0x80090308"},
                      ProviderBufferCase{"NoResultArray", SEC_E_OK, "NewByteArray",
                                         "java/lang/OutOfMemoryError", "nativeGetSecurityToken"}),
    [](const ::testing::TestParamInfo<ProviderBufferCase> &info) { return std::string(info.param.name); });

TEST_F(TokenStepTest, RetryReleasesAHalfMadeContextFirst)
{
    jlong handle = CreateInitialized();
    FakeStep tooBig = StepOf(SEC_E_BUFFER_TOO_SMALL, "");
    // The fake writes a context into the block although it reports SEC_E_BUFFER_TOO_SMALL. The
    // retry starts from a null current context and would overwrite that handle, so it must be
    // deleted between the two calls.
    tooBig.writeContextOnFailure = true;
    fakeProvider.steps.push_back(tooBig);
    fakeProvider.steps.push_back(StepOf(SEC_I_CONTINUE_NEEDED, std::string(20000, 'K')));
    jbyteArray token = Step(handle, nullptr);
    ExpectNoException();
    ASSERT_NE(nullptr, token);
    ASSERT_EQ(1u, fakeProvider.deleteCalls.size());
    EXPECT_EQ(1u, fakeProvider.liveContexts.size()) << "only the retry's context";
    EXPECT_EQ(nullptr, fakeProvider.initializeCalls[1].currentContext);
    EXPECT_EQ(0u, fakeProvider.initializeCalls[1].currentContextValue.dwLower);
    Cleanup(handle);
}

/* A half-made context the provider will not delete stays in the block and is reported: trying
 * again would write a new context over it and leave it with the provider for good. */
TEST_F(TokenStepTest, RetryStopsWhenTheHalfMadeContextCannotBeDeleted)
{
    jlong handle = CreateInitialized();
    FakeStep tooBig = StepOf(SEC_E_BUFFER_TOO_SMALL, "");
    tooBig.writeContextOnFailure = true;
    fakeProvider.steps.push_back(tooBig);
    // Refuses the one deletion that comes before the retry. The queue is empty after that, so the
    // deletion made by Cleanup goes through.
    fakeProvider.deleteStatuses.push_back(SEC_E_INTERNAL_ERROR);
    size_t heldBefore = AllocationFaultsLive();

    EXPECT_EQ(nullptr, Step(handle, nullptr));
    ExpectException("java/lang/Exception", "DeleteSecurityContext, 0x80090304");
    EXPECT_EQ(1u, fakeProvider.initializeCalls.size()) << "not tried again";
    // Stopping early must not leave a large area behind if one had already been allocated for the
    // retry.
    EXPECT_EQ(heldBefore, AllocationFaultsLive());
    ASSERT_EQ(1u, fakeProvider.deleteCalls.size());
    SecHandle halfMade = fakeProvider.deleteCalls[0].value;

    /* Cleanup deletes it once the provider lets go. */
    Cleanup(handle);
    ExpectNoException();
    ASSERT_EQ(2u, fakeProvider.deleteCalls.size());
    // The same handle in both deletions shows that the block was kept after the refusal; had it
    // been zeroed, Cleanup would have had nothing to delete.
    EXPECT_EQ(halfMade.dwLower, fakeProvider.deleteCalls[1].value.dwLower);
}

TEST_F(TokenStepTest, OrdinaryStepAllocatesNothing)
{
    jlong handle = CreateInitialized();
    // Armed with 0, no allocation is made to fail and the hook merely counts. A first step and a
    // continuation are both covered: their tokens fit the stack area, so the heap is needed just
    // for a retry.
    AllocationFaultsArm(0);
    ASSERT_NE(nullptr, Step(handle, nullptr));
    ASSERT_NE(nullptr, Step(handle, Array(Bytes("server"))));
    EXPECT_EQ(0, AllocationFaultsCount());
    AllocationFaultsDisarm();
    Cleanup(handle);
}

// The step does not check for credentials itself: it passes the zeroed handle and a null target
// on, and the provider's refusal becomes the exception. The recorded call proves that the provider
// was reached.
TEST_F(TokenStepTest, StepOnARecordNeverInitialisedPassesZeroCredentials)
{
    jlong handle = Create();
    fakeProvider.steps.push_back(StepOf(SEC_E_INVALID_HANDLE, ""));
    EXPECT_EQ(nullptr, Step(handle, nullptr));
    ExpectException("java/lang/Exception", "InitializeSecurityContext, 0x80090301");
    EXPECT_EQ(0u, fakeProvider.initializeCalls[0].credentialsValue.dwLower);
    EXPECT_EQ(nullptr, fakeProvider.initializeCalls[0].targetPointer);
    Cleanup(handle);
}

/* Token bytes are secret: no copy of them that the VM made is freed unwiped, and the caller's
 * server token stays as it was, whether the VM copies the elements (as HotSpot does) or hands
 * out the array's own storage. */
struct VmCopyCase {
    const char *name;
    bool pinArrays;
    SECURITY_STATUS status; /* of the continuation step */
};

class VmCopyTest : public ModuleTest, public ::testing::WithParamInterface<VmCopyCase> {};

// The step must clear the VM's copy of the server token, but clearing storage that belongs to the
// array would destroy the caller's data. Running both kinds of VM, with a successful and a failed
// continuation, shows that the two cases are told apart on both ways out.
TEST_P(VmCopyTest, NoCopyOfATokenIsFreedUnwiped)
{
    const VmCopyCase &c = GetParam();
    jvm->pinArrays = c.pinArrays;
    jlong handle = CreateInitialized();
    const std::string produced = "client token derived from a password";
    fakeProvider.steps.push_back(StepOf(SEC_I_CONTINUE_NEEDED, produced));
    fakeProvider.steps.push_back(StepOf(c.status, produced));
    jbyteArray first = Step(handle, nullptr);
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(Bytes(produced), FakeJvmBytes(first));

    std::vector<jbyte> server = Bytes("server token of a Kerberos reply");
    jbyteArray serverToken = Array(server);
    jbyteArray second = Step(handle, serverToken);
    if (c.status == SEC_I_CONTINUE_NEEDED) {
        ExpectNoException();
        ASSERT_NE(nullptr, second);
        EXPECT_EQ(Bytes(produced), FakeJvmBytes(second));
    } else {
        EXPECT_EQ(nullptr, second);
        ExpectException("java/lang/Exception", "InitializeSecurityContext, 0x80090308");
    }
    ASSERT_EQ(2u, fakeProvider.initializeCalls.size());
    EXPECT_EQ(server, std::vector<jbyte>(fakeProvider.initializeCalls[1].input[0].bytes.begin(),
                                         fakeProvider.initializeCalls[1].input[0].bytes.end()))
        << "the provider read the server's token";
    // Covers both VMs: with pinned storage a wipe would hit the array directly, and with a copy
    // the zeros would arrive if the release wrote the elements back.
    EXPECT_EQ(server, FakeJvmBytes(serverToken)) << "the caller's array stays as it was";
    // The log spans both steps, so one copy in total means that handing the client token to Java
    // made no further copy that had to be wiped.
    EXPECT_EQ(c.pinArrays ? 0u : 1u, jvm->freedCopies.size()) << "the server token's copy, if any";
    for (const std::vector<jbyte> &copy : jvm->freedCopies) {
        EXPECT_EQ(std::vector<jbyte>(copy.size(), 0), copy) << "a copy freed unwiped";
    }
    Cleanup(handle);
}

INSTANTIATE_TEST_SUITE_P(
    Vms, VmCopyTest,
    ::testing::Values(VmCopyCase{"CopyingVm", false, SEC_I_CONTINUE_NEEDED},
                      VmCopyCase{"CopyingVmFailedStep", false, SEC_E_INVALID_TOKEN},
                      VmCopyCase{"PinningVm", true, SEC_I_CONTINUE_NEEDED},
                      VmCopyCase{"PinningVmFailedStep", true, SEC_E_INVALID_TOKEN}),
    [](const ::testing::TestParamInfo<VmCopyCase> &info) { return std::string(info.param.name); });

} // namespace
