/*
 * The module loaded for real with dlopen, from a folder that holds a copy of it and, beside it,
 * a complete provider, an incomplete one, or none. The module binds only the provider in its
 * own folder, still loads when that binding fails, unloads an incomplete provider at once, and
 * keeps a bound provider mapped after its own unload (at exit other threads may be inside it).
 */
#include "fakejni.h"
#include "utiltype2securitycontext.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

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
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char folderTemplate[] = "/tmp/tq-module.XXXXXX";
    std::string folder = mkdtemp(folderTemplate);
    // A fresh copy per case is a separate library to the loader, so a provider that an earlier
    // case left mapped cannot be mistaken for this one.
    std::string module = CopyInto(MODULE_FILE, folder, "libTQJDBCAuth03.so");
    std::string provider = folder + "/libsecur32.so";
    if (c.provider != nullptr) {
        CopyInto(c.provider, folder, "libsecur32.so");
    }

    LoadedModule m = LoadModule(module);
    ASSERT_NE(nullptr, m.create);
    // Checked before any native call: whether the provider is bound or dropped must be settled by
    // the time dlopen returns.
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
    // The expected exception is cleared so that cleanup does not run with it pending, which JNI
    // forbids for most calls.
    FakeJvmClearException(jvm);
    m.cleanup(&jvm->env, nullptr, handle);
    FakeJvmClearException(jvm);
    FakeJvmCheckReleased(jvm);
    EXPECT_TRUE(jvm->violations.empty());
    FakeJvmDestroy(jvm);

    // The module has to go while a bound provider stays. For the incomplete provider and for none,
    // the second check expects false, as it did before the unload.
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

} // namespace
