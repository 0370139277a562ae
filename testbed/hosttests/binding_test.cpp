/* The provider binding made by the load notification and undone by the unload notification. */
#include "modulefixture.h"

namespace {

// The order matters: the tests compare it with the order of the lookups, and MissingEntryTest
// derives the expected number of lookups from an index into it.
const char *const ENTRY_NAMES[] = {
    "AcceptSecurityContext",     "AcquireCredentialsHandleW",  "DeleteSecurityContext",
    "FreeContextBuffer",         "FreeCredentialsHandle",      "InitializeSecurityContextW",
    "QuerySecurityPackageInfoW", "QueryContextAttributesW",    "QueryCredentialsAttributesW",
};

/* The file name a load asked for. On Windows the load must name the system directory's copy
 * by full path, never a bare name that the DLL search order would resolve. */
std::u16string LoadedFileName(const std::u16string &load)
{
#if defined(_WIN32)
    const std::u16string directory = u"C:\\windows\\system32\\";
    EXPECT_TRUE(load.compare(0, directory.size(), directory) == 0) << "not a system directory path";
    // For a bare name rfind gives npos, and npos + 1 is 0, so the whole string comes back and the
    // caller's comparison still works.
    return load.substr(load.rfind(u'\\') + 1);
#else
    return load;
#endif
}

class BindingTest : public ModuleTest {
protected:
    // The tests make the load notification themselves, because the library is chosen and bound
    // during it and fakeLoader has to be scripted first.
    bool AttachOnSetUp() override { return false; }
};

struct VersionCase {
    DWORD platform, major, minor, build;
    const char16_t *servicePack;
    const char16_t *library;
    LONG legacy;
};

class VersionChoiceTest : public BindingTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(VersionChoiceTest, ChoosesTheLibraryByPlatformAndVersion)
{
    const VersionCase &c = GetParam();
    fakeLoader.platformId = c.platform;
    fakeLoader.majorVersion = c.major;
    fakeLoader.minorVersion = c.minor;
    fakeLoader.buildNumber = c.build;
    fakeLoader.servicePack = c.servicePack;
    Attach();

    ASSERT_EQ(1u, fakeLoader.versionInfoSizes.size());
    // 276 is the size of OSVERSIONINFOW, five 4-byte fields and 128 two-byte characters: 20 + 256.
    // The version query depends on the caller having filled in this size.
    EXPECT_EQ(276u, fakeLoader.versionInfoSizes[0]);
    ASSERT_EQ(1u, fakeLoader.loads.size());
    EXPECT_TRUE(LoadedFileName(fakeLoader.loads[0]) == c.library);
    ObservedBinding seen = ObserveBinding();
    EXPECT_TRUE(seen.bound);
    EXPECT_EQ(c.legacy != 0, seen.legacy);
    Detach();
    ASSERT_EQ(1u, fakeLoader.frees.size());
    // The module given back must be the one that was loaded, so the legacy flag also picks the
    // expected handle.
    EXPECT_EQ(c.legacy ? FakeSecurityModule() : FakeSecur32Module(), fakeLoader.frees[0]);
}

// Platform 2 is Windows NT and 1 is Windows 9x. Only platform 2 with version 4.0 gets
// security.dll, whatever the build or service pack. The other rows differ from it in one respect
// or more: 4.0 on platform 1, or a version just below or above, such as 3.51 and 4.1.
INSTANTIATE_TEST_SUITE_P(
    Versions, VersionChoiceTest,
    ::testing::Values(VersionCase{2, 4, 0, 1381, u"Service Pack 6", u"security.dll", 1},
                      VersionCase{2, 4, 0, 0, u"", u"security.dll", 1},
                      VersionCase{1, 4, 0, 950, u"", u"secur32.dll", 0},
                      VersionCase{1, 4, 10, 2222, u"", u"secur32.dll", 0},
                      VersionCase{2, 4, 1, 0, u"", u"secur32.dll", 0},
                      VersionCase{2, 3, 51, 1057, u"", u"secur32.dll", 0},
                      VersionCase{2, 5, 0, 2195, u"", u"secur32.dll", 0},
                      VersionCase{2, 5, 1, 2600, u"", u"secur32.dll", 0},
                      VersionCase{2, 10, 0, 19045, u"", u"secur32.dll", 0}));

TEST_F(BindingTest, CompleteBindingLooksUpAllNineNamesInOrder)
{
    Attach();
    ASSERT_EQ(9u, fakeLoader.lookups.size());
    for (size_t i = 0; i < 9; i++) {
        EXPECT_EQ(ENTRY_NAMES[i], fakeLoader.lookups[i]);
        EXPECT_EQ(FakeSecur32Module(), fakeLoader.lookupModules[i]);
    }
    EXPECT_TRUE(fakeLoader.frees.empty());
    EXPECT_TRUE(ObserveBinding().bound);
}

class MissingEntryTest : public BindingTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(MissingEntryTest, OneMissingEntryUndoesTheWholeBinding)
{
    size_t missing = GetParam();
    fakeLoader.missingEntries.insert(ENTRY_NAMES[missing]);
    Attach();

    // A missing name at index 3 means lookups 0 to 3 were made, four in all, hence the index plus
    // one.
    ASSERT_EQ(missing + 1, fakeLoader.lookups.size()) << "lookups stop at the missing name";
    EXPECT_EQ(ENTRY_NAMES[missing], fakeLoader.lookups.back());
    ASSERT_EQ(1u, fakeLoader.frees.size());
    EXPECT_EQ(FakeSecur32Module(), fakeLoader.frees[0]);
    ObservedBinding seen = ObserveBinding();
    EXPECT_FALSE(seen.bound) << "no entry found before the missing one is used";
    EXPECT_FALSE(seen.legacy);

    Detach();
    // The failed binding already gave the library back during the load, so the count has to stay
    // at one; another free would release a reference the module does not hold.
    EXPECT_EQ(1u, fakeLoader.frees.size()) << "an absent binding frees nothing at unload";
}

INSTANTIATE_TEST_SUITE_P(EachEntry, MissingEntryTest, ::testing::Range<size_t>(0, 9));

TEST_F(BindingTest, MissingLegacyEntryKeepsTheLegacyFlag)
{
    fakeLoader.majorVersion = 4;
    fakeLoader.minorVersion = 0;
    // This is the last name looked up, so the eight before it succeed and the binding is undone at
    // the latest possible point. The legacy flag comes from the version alone and outlives that.
    fakeLoader.missingEntries.insert("QueryCredentialsAttributesW");
    Attach();
    ObservedBinding seen = ObserveBinding();
    EXPECT_TRUE(seen.legacy);
    EXPECT_FALSE(seen.bound);
    ASSERT_EQ(1u, fakeLoader.frees.size());
    EXPECT_EQ(FakeSecurityModule(), fakeLoader.frees[0]);
    Detach();
    EXPECT_EQ(1u, fakeLoader.frees.size());
}

/* A failed version query loads nothing and leaves no legacy flag, not even one a previous
 * load on Windows NT 4.0 set. */
TEST_F(BindingTest, FailedVersionQueryLoadsNothing)
{
    // The flag is first made true, so that the false seen later shows it was cleared and not
    // merely left at its initial value.
    AttachAsWindowsNt4();
    ASSERT_TRUE(ObserveBinding().legacy);
    Detach();
    // This also drops the records of the first load and unload, so the empty lists below speak
    // only of the second attach.
    FakeLoaderReset();
    fakeLoader.versionQuerySucceeds = false;
    Attach();
    EXPECT_TRUE(fakeLoader.loads.empty());
    EXPECT_TRUE(fakeLoader.lookups.empty());
    ObservedBinding seen = ObserveBinding();
    EXPECT_FALSE(seen.legacy);
    EXPECT_FALSE(seen.bound);
    Detach();
    EXPECT_TRUE(fakeLoader.frees.empty());
}

TEST_F(BindingTest, LibraryThatCannotLoadLeavesTheBindingAbsent)
{
    fakeLoader.majorVersion = 4;
    fakeLoader.minorVersion = 0;
    fakeLoader.libraries.erase(u"security.dll");
    Attach();
    ASSERT_EQ(1u, fakeLoader.loads.size()) << "no other library is tried";
    EXPECT_TRUE(LoadedFileName(fakeLoader.loads[0]) == u"security.dll");
    EXPECT_TRUE(fakeLoader.lookups.empty());
    ObservedBinding seen = ObserveBinding();
    EXPECT_TRUE(seen.legacy);
    EXPECT_FALSE(seen.bound);
    // The load gave no module, so the unload has nothing to free, although the legacy flag is set.
    Detach();
    EXPECT_TRUE(fakeLoader.frees.empty());
}

#if defined(_WIN32)
} // namespace
// Declared between two halves of the unnamed namespace, because inside it the name would refer to
// a separate variable with internal linkage.
extern const wchar_t *fakeSystemDirectory;
namespace {

struct SystemDirectoryCase {
    size_t length; /* of the reported directory; 0: the query fails */
    bool loads;
};

class SystemDirectoryTest : public BindingTest,
                            public ::testing::WithParamInterface<SystemDirectoryCase> {};

/* A path that would not fit MAX_PATH with "\secur32.dll" and its terminator loads nothing. */
TEST_P(SystemDirectoryTest, LoadsOnlyAFullPathThatFits)
{
    const SystemDirectoryCase &c = GetParam();
    std::wstring directory = L"C:\\windows\\system32";
    // 19 is the true length of the starting path and leaves it whole; longer cases are padded with
    // the letter d. Length 0 empties it, and the null pointer set below stands for the failed
    // query.
    directory.resize(c.length, L'd');
    const wchar_t *saved = fakeSystemDirectory;
    fakeSystemDirectory = c.length != 0 ? directory.c_str() : nullptr;
    Attach();
    // Restored before the assertions, because a failed ASSERT returns at once and would leave the
    // global pointing into the local string.
    fakeSystemDirectory = saved;

    if (c.loads) {
        ASSERT_EQ(1u, fakeLoader.loads.size());
        // The directory, one backslash and the 11 characters of secur32.dll.
        EXPECT_EQ(c.length + 1 + 11, fakeLoader.loads[0].size());
        EXPECT_TRUE(ObserveBinding().bound);
    } else {
        EXPECT_TRUE(fakeLoader.loads.empty()) << "nothing is loaded by a bare or cut name";
        EXPECT_FALSE(ObserveBinding().bound);
    }
}

// MAX_PATH is 260. A directory of 247 gives 247 + 1 + 11 = 259 characters, and the terminator
// makes exactly 260; one of 248 needs 261 and is refused. At 259 the directory still fits by
// itself but the file name does not, and from 260 on not even the directory fits with its
// terminator.
INSTANTIATE_TEST_SUITE_P(Lengths, SystemDirectoryTest,
                         ::testing::Values(SystemDirectoryCase{0, false},
                                           SystemDirectoryCase{19, true},
                                           SystemDirectoryCase{MAX_PATH - 13, true},
                                           SystemDirectoryCase{MAX_PATH - 12, false},
                                           SystemDirectoryCase{MAX_PATH - 1, false},
                                           SystemDirectoryCase{MAX_PATH, false},
                                           SystemDirectoryCase{MAX_PATH + 40, false}));
#endif

/* An explicit unload and the unload at process termination both free the library once and
 * leave the module unbound. */
TEST_F(BindingTest, DetachFreesACompleteBindingOnce)
{
    static int processTermination;
    // Windows passes null for an explicit unload and a non-null pointer at process termination.
    // The address of the static only has to be non-null.
    for (void *reserved : {(void *)nullptr, (void *)&processTermination}) {
        FakeLoaderReset();
        Attach();
        EXPECT_EQ(TRUE, DllMain(nullptr, DLL_PROCESS_DETACH, reserved));
        // The unload went straight to DllMain, so the fixture's flag is brought into line by hand.
        attached = false;
        ASSERT_EQ(1u, fakeLoader.frees.size());
        EXPECT_EQ(FakeSecur32Module(), fakeLoader.frees[0]);
        EXPECT_FALSE(ObserveBinding().bound) << "the entries are cleared";
        EXPECT_EQ(TRUE, DllMain(nullptr, DLL_PROCESS_DETACH, reserved));
        EXPECT_EQ(1u, fakeLoader.frees.size()) << "a second release frees nothing";
    }
    Attach(); /* so that the fixture's explicit unload gives the set's storage back */
}

TEST_F(BindingTest, ThreadNotificationsChangeNothing)
{
    Attach();
    // The record is created before the notifications, so that the step after them shows it
    // survived.
    jlong handle = CreateInitialized();
    for (DWORD reason : {DLL_THREAD_ATTACH, DLL_THREAD_DETACH, DLL_THREAD_ATTACH}) {
        EXPECT_EQ(TRUE, DllMain(nullptr, reason, nullptr));
    }
    EXPECT_NE(nullptr, Step(handle, nullptr)) << "the record and the binding are as they were";
    Cleanup(handle);
    ExpectNoException();
    EXPECT_TRUE(ObserveBinding().bound);
    EXPECT_EQ(1u, fakeLoader.loads.size());
    EXPECT_TRUE(fakeLoader.frees.empty());
}

TEST_F(BindingTest, EveryNotificationReportsSuccessWhateverTheBinding)
{
    // With no library to load the attach cannot bind, yet it must still return TRUE: a FALSE from
    // DLL_PROCESS_ATTACH would make Windows fail the load of the whole module.
    fakeLoader.libraries.clear();
    for (DWORD reason : {DLL_PROCESS_ATTACH, DLL_THREAD_ATTACH, DLL_THREAD_DETACH,
                         DLL_PROCESS_DETACH}) {
        EXPECT_EQ(TRUE, DllMain(nullptr, reason, nullptr)) << reason;
    }
}

/* With the binding absent the module still works as far as it can, and says why it can't. */
TEST_F(BindingTest, AbsentBindingRaisesPackageNotFoundAndCleansUpQuietly)
{
    fakeLoader.libraries.clear();
    Attach();

    jlong handle = Create();
    // Creating a record needs no provider, so it succeeds without a binding; the failure first
    // shows when credentials are asked for.
    ASSERT_NE(0, handle);
    Initialize(handle, u"HTTP/web", 2);
    ExpectException("java/lang/Exception", "AcquireCredentialsHandle, 0x80090305");
    // Both a first step without a token and a step with a server token must stop before the
    // provider, as the empty call lists at the end confirm.
    EXPECT_EQ(nullptr, Step(handle, nullptr));
    ExpectException("java/lang/Exception", "InitializeSecurityContext, 0x80090305");
    EXPECT_EQ(nullptr, Step(handle, Array(Bytes("server token"))));
    ExpectException("java/lang/Exception", "InitializeSecurityContext, 0x80090305");
    Cleanup(handle);
    ExpectNoException();

    Detach();
    // Counted after the unload, because the storage of the record set is given back there.
    EXPECT_EQ(0u, AllocationFaultsLive()) << "record, blocks and name copy are freed";
    EXPECT_TRUE(fakeProvider.acquireCalls.empty());
    EXPECT_TRUE(fakeProvider.initializeCalls.empty());
    EXPECT_TRUE(fakeProvider.deleteCalls.empty());
}

/* The entries are cleared before the library is given back: a call that reaches the module
 * while FreeLibrary runs finds no binding, never an entry of a library on its way out. */
TEST_F(BindingTest, EntriesAreClearedBeforeTheLibraryIsFreed)
{
    Attach();
    jlong handle = Create();
    // The call made during the free gets a JVM of its own, so its pending exception stays apart
    // from the fixture's.
    FakeJvm *other = FakeJvmCreate();
    std::string raised;
    size_t acquiresDuringFree = 0;
    // Runs inside the fake FreeLibrary, in the middle of Detach. The message and the number of
    // acquisitions are copied there and checked once the unload is over.
    fakeLoader.onFree = [&] {
        JNI_METHOD(nativeInitialize2)(&other->env, nullptr, handle, FakeJvmNewString(other, u"HTTP/web"), 3);
        raised = other->pendingMessage;
        acquiresDuringFree = fakeProvider.acquireCalls.size();
    };
    Detach();
    // The hook refers to locals and to the second JVM, and the fixture's later unload frees a
    // library again, so it must be gone before they are.
    fakeLoader.onFree = nullptr;
    EXPECT_EQ(1u, fakeLoader.frees.size());
    EXPECT_EQ("AcquireCredentialsHandle, 0x80090305", raised);
    EXPECT_EQ(0u, acquiresDuringFree) << "the provider was called while its library was freed";
    EXPECT_TRUE(other->violations.empty());
    FakeJvmDestroy(other);
    // The record outlives the unload, so its handle is still cleaned up here, with the binding
    // already gone and no exception raised.
    Cleanup(handle);
    ExpectNoException();
    Attach(); /* so that the fixture's explicit unload gives the set's storage back */
}

} // namespace
