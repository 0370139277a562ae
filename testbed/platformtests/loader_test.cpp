/*
 * The module loaded for real with dlopen, from a folder that holds a copy of it and, beside it,
 * a complete provider, an incomplete one, or none. The module binds only the provider in its
 * own folder, still loads when that binding fails, unloads an incomplete provider at once, and
 * keeps a bound provider mapped after its own unload (at exit other threads may be inside it).
 * Copies of the module in folders of their own, as a server's redeploys load them, bind one
 * provider per build: the first copy's, also once that copy is unloaded and its files removed.
 */
#include "fakejni.h"
#include "providerfiles.h"
#include "utiltype2securitycontext.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

typedef jlong(JNICALL *CreateFunction)(JNIEnv *, jclass);
// The signature of nativeInitialize2, with the package number last; the casts in LoadModule are
// not checked against the module.
typedef void(JNICALL *InitializeFunction)(JNIEnv *, jclass, jlong, jstring, jint);
typedef void(JNICALL *CleanupFunction)(JNIEnv *, jclass, jlong);

// The quotes keep a path with spaces in one piece for the shell. A failed copy is recorded as a
// test failure, but the target path is returned all the same.
std::string CopyInto(const std::string &from, const std::string &folder, const std::string &name)
{
    std::string to = folder + "/" + name;
    std::string command = "cp '" + from + "' '" + to + "'";
    EXPECT_EQ(0, system(command.c_str()));
    return to;
}

// The three function pointers are valid only until the library is closed.
struct LoadedModule {
    void *library;
    CreateFunction create;
    InitializeFunction initialize;
    CleanupFunction cleanup;
};

LoadedModule LoadModule(const std::string &path)
{
    LoadedModule m;
    // RTLD_NOW resolves every function at once, so an undefined symbol in the module fails here
    // and not in a later call. RTLD_LOCAL keeps the module's symbols from serving other libraries.
    // EXPECT is used because ASSERT cannot stand in a function that returns a value.
    m.library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(nullptr, m.library) << dlerror();
    m.create = (CreateFunction)dlsym(m.library, "Java_com_tarqo_util_UtilType2SecurityContext_nativeCreate");
    m.initialize = (InitializeFunction)dlsym(m.library, "Java_com_tarqo_util_UtilType2SecurityContext_nativeInitialize2");
    m.cleanup = (CleanupFunction)dlsym(m.library, "Java_com_tarqo_util_UtilType2SecurityContext_nativeCleanup");
    return m;
}

// RTLD_NOLOAD maps nothing and yields a handle only for a library that is already there. That
// handle counts as a reference, so without the dlclose the test itself would keep the library
// mapped and spoil the later checks.
bool IsLoaded(const std::string &path)
{
    void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (library != nullptr) {
        dlclose(library);
    }
    return library != nullptr;
}

struct ProviderCase {
    const char *name;
    const char *provider; /* null: none beside the module */
    const char *message;  /* what initialising a record raises; null: nothing */
    bool stayLoaded;      /* whether the provider is still mapped, while the module is and after */
};

class ModuleFolderTest : public ::testing::TestWithParam<ProviderCase> {};

TEST_P(ModuleFolderTest, ModuleBindsOnlyACompleteProviderBesideItself)
{
    const ProviderCase &c = GetParam();
    char folderTemplate[] = "/tmp/tq-module.XXXXXX";
    std::string folder = mkdtemp(folderTemplate);
    std::string module = CopyInto(MODULE_FILE, folder, "libTQJDBCAuth03.so");
    std::string provider = folder + "/libsecur32.so";
    if (c.provider != nullptr) {
        WriteFile(provider, WithBuildIdOf(ReadFile(c.provider), UniqueBuild()));
    }

    LoadedModule m = LoadModule(module);
    ASSERT_NE(nullptr, m.create);
    EXPECT_EQ(c.stayLoaded, IsLoaded(provider));

    FakeJvm *jvm = FakeJvmCreate();
    jlong handle = m.create(&jvm->env, nullptr);
    ASSERT_NE(0, handle);
    m.initialize(&jvm->env, nullptr, handle, FakeJvmNewString(jvm, u"HTTP/localhost"), 3);
    if (c.message != nullptr) {
        EXPECT_EQ("java/lang/Exception", jvm->pendingClass);
        EXPECT_EQ(c.message, jvm->pendingMessage);
    } else {
        EXPECT_FALSE(jvm->exceptionPending) << jvm->pendingMessage;
    }
    FakeJvmClearException(jvm);
    m.cleanup(&jvm->env, nullptr, handle);
    FakeJvmClearException(jvm);
    FakeJvmCheckReleased(jvm);
    EXPECT_TRUE(jvm->violations.empty());
    FakeJvmDestroy(jvm);

    dlclose(m.library);
    EXPECT_FALSE(IsLoaded(module));
    EXPECT_EQ(c.stayLoaded, IsLoaded(provider)) << "a bound provider stays mapped";
    std::string remove = "rm -rf '" + folder + "'";
    EXPECT_EQ(0, system(remove.c_str()));
}

// Only the complete provider initialises without an exception. An incomplete one and a missing one
// must look alike to the caller: the same message, and nothing left mapped.
INSTANTIATE_TEST_SUITE_P(
    Providers, ModuleFolderTest,
    ::testing::Values(ProviderCase{"Complete", SCRIPTED_PROVIDER_FILE, nullptr, true},
                      ProviderCase{"Incomplete", INCOMPLETE_PROVIDER_FILE,
                                   "AcquireCredentialsHandle, 0x80090305", false},
                      ProviderCase{"None", nullptr, "AcquireCredentialsHandle, 0x80090305", false}),
    [](const ::testing::TestParamInfo<ProviderCase> &info) { return std::string(info.param.name); });

TEST(ModuleFolderTest, ProviderInTheCurrentDirectoryIsNotBound)
{
    char folderTemplate[] = "/tmp/tq-module.XXXXXX";
    std::string folder = mkdtemp(folderTemplate);
    std::string planted = folder + "/planted";
    // The provider sits one level below the module's folder, so there is none beside the module
    // itself.
    ASSERT_EQ(0, system(("mkdir '" + planted + "'").c_str()));
    std::string module = CopyInto(MODULE_FILE, folder, "libTQJDBCAuth03.so");
    CopyInto(SCRIPTED_PROVIDER_FILE, planted, "libsecur32.so");
    char previous[4096];
    ASSERT_NE(nullptr, getcwd(previous, sizeof previous));
    // With this as the current directory, a lookup by a relative name would find the planted
    // provider.
    ASSERT_EQ(0, chdir(planted.c_str()));
    setenv("LD_LIBRARY_PATH", planted.c_str(), 1);

    LoadedModule m = LoadModule(module);
    EXPECT_FALSE(IsLoaded(planted + "/libsecur32.so"));
    FakeJvm *jvm = FakeJvmCreate();
    jlong handle = m.create(&jvm->env, nullptr);
    m.initialize(&jvm->env, nullptr, handle, FakeJvmNewString(jvm, u"HTTP/localhost"), 3);
    // The same message as with no provider at all.
    EXPECT_EQ("AcquireCredentialsHandle, 0x80090305", jvm->pendingMessage);
    FakeJvmClearException(jvm);
    m.cleanup(&jvm->env, nullptr, handle);
    FakeJvmDestroy(jvm);
    dlclose(m.library);

    unsetenv("LD_LIBRARY_PATH");
    // The current directory belongs to the whole process, so it is put back for later tests, and
    // before the folder is removed.
    ASSERT_EQ(0, chdir(previous));
    EXPECT_EQ(0, system(("rm -rf '" + folder + "'").c_str()));
}

/* What initialising a record through the module raises ("" when nothing), the record cleaned up. */
std::string InitializeThrough(const LoadedModule &m)
{
    FakeJvm *jvm = FakeJvmCreate();
    jlong handle = m.create(&jvm->env, nullptr);
    m.initialize(&jvm->env, nullptr, handle, FakeJvmNewString(jvm, u"HTTP/localhost"), 3);
    std::string raised = jvm->exceptionPending ? jvm->pendingMessage : "";
    FakeJvmClearException(jvm);
    m.cleanup(&jvm->env, nullptr, handle);
    FakeJvmClearException(jvm);
    FakeJvmCheckReleased(jvm);
    EXPECT_TRUE(jvm->violations.empty());
    FakeJvmDestroy(jvm);
    return raised;
}

/* The provider files mapped into this process from under folder, each once, as /proc/self/maps
 * names them (" (deleted)" cut off a removed one). */
std::set<std::string> MappedProviders(const std::string &folder)
{
    std::ifstream maps("/proc/self/maps");
    std::set<std::string> mapped;
    const std::string deleted = " (deleted)";
    const std::string name = "/libsecur32.so";
    for (std::string line; std::getline(maps, line);) {
        size_t at = line.find(folder + "/");
        if (at == std::string::npos) {
            continue;
        }
        std::string path = line.substr(at);
        if (path.size() > deleted.size() &&
            path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
            path.resize(path.size() - deleted.size());
        }
        if (path.size() > name.size() &&
            path.compare(path.size() - name.size(), name.size(), name) == 0) {
            mapped.insert(path);
        }
    }
    return mapped;
}

std::string MakeFolder(const char *prefix)
{
    std::string pattern = std::string("/tmp/") + prefix + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back(0);
    return mkdtemp(name.data());
}

/* A copy of the module in folder/copy, the provider's bytes beside it. */
std::string PlaceCopy(const std::string &folder, const std::string &copy, const std::string &provider)
{
    std::string at = folder + "/" + copy;
    EXPECT_EQ(0, system(("mkdir '" + at + "'").c_str()));
    WriteFile(at + "/libsecur32.so", provider);
    return CopyInto(MODULE_FILE, at, "libTQJDBCAuth03.so");
}

/* Ten copies one after another, as a server loads them at each redeploy: each in a folder of its
 * own with its own copy of the provider, removed once loaded (the jar's private copies), and the
 * one before unloaded once the next is in. The first copy's provider is the one that each binds,
 * also after that copy is gone, and it is the only one mapped. */
TEST(RedeployTest, TenCopiesOneAfterAnotherMapOneProvider)
{
    std::string folder = MakeFolder("tq-redeploy");
    std::string provider = WithBuildIdOf(ReadFile(SCRIPTED_PROVIDER_FILE), UniqueBuild());
    LoadedModule previous = {};
    for (int i = 0; i < 10; ++i) {
        std::string copy = "copy-" + std::to_string(i);
        LoadedModule m = LoadModule(PlaceCopy(folder, copy, provider));
        ASSERT_NE(nullptr, m.create);
        EXPECT_EQ(0, system(("rm -rf '" + folder + "/" + copy + "'").c_str()));
        EXPECT_EQ("", InitializeThrough(m)) << copy;
        if (previous.library != nullptr) {
            dlclose(previous.library);
            EXPECT_EQ("", InitializeThrough(m)) << copy << ", the one before unloaded";
        }
        previous = m;
    }
    EXPECT_EQ(std::set<std::string>{folder + "/copy-0/libsecur32.so"}, MappedProviders(folder));
    dlclose(previous.library);
    EXPECT_EQ(std::set<std::string>{folder + "/copy-0/libsecur32.so"}, MappedProviders(folder))
        << "the provider stays mapped for the process's life";
    EXPECT_EQ(0, system(("rm -rf '" + folder + "'").c_str()));
}

enum SecondProvider {
    SameBuild,  /* the same bytes as the first copy's */
    OtherBuild, /* another version: a build ID of its own */
    NoBuildId,  /* both without a build ID: nothing tells them alike */
};

struct SharingCase {
    const char *name;
    SecondProvider second;
    bool shared; /* whether the second copy binds the first's provider */
};

class ProviderSharingTest : public ::testing::TestWithParam<SharingCase> {};

/* Two copies alive at once: the second binds the first's provider only when it is of the same
 * build, says so in the trace, and keeps working once the first copy is unloaded. */
TEST_P(ProviderSharingTest, SecondCopyBindsTheFirstsProviderOnlyOfTheSameBuild)
{
    const SharingCase &c = GetParam();
    std::string folder = MakeFolder("tq-sharing");
    std::string built = ReadFile(SCRIPTED_PROVIDER_FILE);
    unsigned build = UniqueBuild();
    std::string first = c.second == NoBuildId ? WithoutBuildId(built) : WithBuildIdOf(built, build);
    std::string second = c.second == OtherBuild ? WithBuildIdOf(built, UniqueBuild()) : first;

    LoadedModule a = LoadModule(PlaceCopy(folder, "a", first));
    std::string trace = folder + "/trace.log";
    setenv("TQJDBCAUTH_TRACE", trace.c_str(), 1);
    LoadedModule b = LoadModule(PlaceCopy(folder, "b", second));
    unsetenv("TQJDBCAUTH_TRACE");
    ASSERT_NE(nullptr, a.create);
    ASSERT_NE(nullptr, b.create);
    EXPECT_EQ("", InitializeThrough(a));
    EXPECT_EQ("", InitializeThrough(b));

    std::set<std::string> expected{folder + "/a/libsecur32.so"};
    if (!c.shared) {
        expected.insert(folder + "/b/libsecur32.so");
    }
    EXPECT_EQ(expected, MappedProviders(folder));
    std::string sharedLine = "LoadLibraryW(\"secur32.dll\"): " + folder +
                             "/b/libsecur32.so is of the same build as " + folder +
                             "/a/libsecur32.so, loaded already; bound that one";
    EXPECT_EQ(c.shared, ReadFile(trace).find(sharedLine) != std::string::npos) << ReadFile(trace);

    dlclose(a.library);
    EXPECT_EQ("", InitializeThrough(b)) << "the first copy unloaded";
    dlclose(b.library);
    EXPECT_EQ(expected, MappedProviders(folder));
    EXPECT_EQ(0, system(("rm -rf '" + folder + "'").c_str()));
}

INSTANTIATE_TEST_SUITE_P(Builds, ProviderSharingTest,
                         ::testing::Values(SharingCase{"SameBuild", SameBuild, true},
                                           SharingCase{"OtherBuild", OtherBuild, false},
                                           SharingCase{"NoBuildId", NoBuildId, false}),
                         [](const ::testing::TestParamInfo<SharingCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
