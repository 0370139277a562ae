/*
 * The loader's trace in a real process: a copy of the module loaded with TQJDBCAUTH_TRACE naming
 * a file, beside each kind of provider a user may have, and the line that names the cause:
 * the full path tried, dlerror()'s text, what the file is (another architecture says "No such
 * file" in dlerror()'s words), a library the provider needs, and the first missing entry.
 */
#include "fakejni.h"
#include "providerfiles.h"
#include "utiltype2securitycontext.h"

#include <ctype.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

/* This build's architecture and the other one the test plants, as the trace names them. */
#if defined(__x86_64__)
#define OWN_MACHINE "64-bit x86_64 (machine 62)"
#define FOREIGN_MACHINE "64-bit aarch64 (machine 183)"
#define FOREIGN_MACHINE_NUMBER 183
#elif defined(__aarch64__)
#define OWN_MACHINE "64-bit aarch64 (machine 183)"
#define FOREIGN_MACHINE "64-bit x86_64 (machine 62)"
#define FOREIGN_MACHINE_NUMBER 62
#elif defined(__powerpc64__)
#define OWN_MACHINE "64-bit ppc64 (machine 21)"
#define FOREIGN_MACHINE "64-bit x86_64 (machine 62)"
#define FOREIGN_MACHINE_NUMBER 62
#elif defined(__s390x__)
#define OWN_MACHINE "64-bit s390 (machine 22)"
#define FOREIGN_MACHINE "64-bit x86_64 (machine 62)"
#define FOREIGN_MACHINE_NUMBER 62
#else
#error "which machine does this test plant as a foreign one?"
#endif

namespace {

typedef jlong(JNICALL *CreateFunction)(JNIEnv *, jclass);
typedef void(JNICALL *InitializeFunction)(JNIEnv *, jclass, jlong, jstring, jint);
typedef void(JNICALL *CleanupFunction)(JNIEnv *, jclass, jlong);

/* How the provider beside the module is made from a built one. */
enum ProviderKind {
    NoProvider,
    CompleteProvider,
    IncompleteProvider,
    ForeignMachine,   /* the ELF header names the other architecture */
    MissingLibrary,   /* a NEEDED entry names a library the system lacks */
    NotElf,
};

// One provider, the exception it leads to, and the trace lines that must explain it. Each pattern
// is looked for on its own, so their order in the list is not checked.
struct TraceCase {
    const char *name;
    ProviderKind kind;
    const char *message; /* what initialising a record raises; null: nothing */
    std::vector<std::string> lines; /* what lines of the trace must hold: FOLDER is the copy's
                                       folder, "..." any text */
};

std::string MakeProvider(ProviderKind kind, const std::string &path)
{
    std::string bytes;
    switch (kind) {
    case NoProvider:
        return path;
    case CompleteProvider:
        bytes = WithBuildIdOf(ReadFile(SCRIPTED_PROVIDER_FILE), UniqueBuild());
        break;
    case IncompleteProvider:
        bytes = ReadFile(INCOMPLETE_PROVIDER_FILE);
        break;
    case ForeignMachine:
        bytes = ReadFile(SCRIPTED_PROVIDER_FILE);
        /* e_machine, in the file's own byte order (EI_DATA 2: big-endian, as on s390x) */
        bytes[bytes[5] == 2 ? 19 : 18] = (char)FOREIGN_MACHINE_NUMBER;
        bytes[bytes[5] == 2 ? 18 : 19] = 0;
        break;
    case MissingLibrary: {
        bytes = ReadFile(GSSAPI_PROVIDER_FILE);
        std::string needed = std::string("libgssapi_krb5.so.2") + '\0';
        size_t at = bytes.find(needed);
        EXPECT_NE(std::string::npos, at) << "the GSSAPI provider names no libgssapi_krb5.so.2";
        if (at != std::string::npos) {
            bytes[at + needed.size() - 2] = '0'; /* libgssapi_krb5.so.0, which no system has */
        }
        break;
    }
    case NotElf:
        bytes = "MZ a Windows file, not a shared library" + std::string(4096, '\0');
        break;
    }
    WriteFile(path, bytes);
    return path;
}

std::string Replace(std::string text, const std::string &from, const std::string &to)
{
    // The search resumes behind the inserted text, so a replacement that contains the searched
    // text is not replaced again without end.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

/* "2026-12-19T00:41:02.123456Z tid 4711 loader: <text>" (no regular expressions: std::regex
 * does not build cleanly under the sanitizers' flags). */
bool IsLoaderLine(const std::string &line)
{
    const std::string stamp = "dddd-dd-ddTdd:dd:dd.ddddddZ"; /* d: a digit */
    const std::string thread = " tid ";
    // Requires at least one character after " tid ". This also keeps the index loop below inside
    // the line, as the stamp is 27 characters and the thread number starts at 32.
    if (line.size() <= stamp.size() + thread.size() ||
        line.compare(stamp.size(), thread.size(), thread) != 0) {
        return false;
    }
    for (size_t i = 0; i < stamp.size(); ++i) {
        // At a 'd' the line must have a digit; elsewhere it must have the stamp's own character,
        // such as '-', 'T' or 'Z'.
        if (stamp[i] == 'd' ? !isdigit((unsigned char)line[i]) : line[i] != stamp[i]) {
            return false;
        }
    }
    size_t at = stamp.size() + thread.size();
    size_t digits = at;
    while (at < line.size() && isdigit((unsigned char)line[at])) {
        ++at;
    }
    const std::string layer = " loader: ";
    // at > digits demands at least one digit in the thread number, and the last test demands some
    // text after the layer. A line that ends early merely compares unequal, since the position is
    // never past its end.
    return at > digits && line.compare(at, layer.size(), layer) == 0 &&
           line.size() > at + layer.size();
}

/* Whether one line holds the pieces of the pattern (split at "...") in their order. */
bool SomeLineMatches(const std::string &text, const std::string &pattern)
{
    std::vector<std::string> pieces;
    for (size_t from = 0;;) {
        size_t gap = pattern.find("...", from);
        // "missing from X (...); the provider" is split into "missing from X (" and "); the
        // provider". Without a gap the whole pattern is the only piece, because substr takes npos
        // as "to the end".
        pieces.push_back(pattern.substr(from, gap == std::string::npos ? gap : gap - from));
        if (gap == std::string::npos) {
            break;
        }
        from = gap + 3;
    }
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        size_t at = 0;
        bool all = true;
        for (const std::string &piece : pieces) {
            // Taking the earliest place for each piece leaves the most room for the next, so no
            // match is missed. The first piece may start anywhere, which lets patterns leave out
            // the time stamp and thread.
            at = line.find(piece, at);
            if (at == std::string::npos) {
                all = false;
                break;
            }
            // Moves past the piece, so that two pieces cannot match the same characters.
            at += piece.size();
        }
        if (all) {
            return true;
        }
    }
    return false;
}

class LoaderTraceTest : public ::testing::TestWithParam<TraceCase> {};

TEST_P(LoaderTraceTest, TraceNamesWhatWasTriedAndWhyItFailed)
{
    const TraceCase &c = GetParam();
    char folderTemplate[] = "/tmp/tq-trace.XXXXXX";
    std::string folder = mkdtemp(folderTemplate);
    std::string module = folder + "/libTQJDBCAuth03.so";
    WriteFile(module, ReadFile(MODULE_FILE));
    MakeProvider(c.kind, folder + "/libsecur32.so");
    std::string trace = folder + "/trace.log";

    // The variable is set only around dlopen, so the module has to take up the setting while it
    // loads. It is removed before the assertion, since a failure there would otherwise leave it
    // set for later tests.
    setenv("TQJDBCAUTH_TRACE", trace.c_str(), 1);
    void *library = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    unsetenv("TQJDBCAUTH_TRACE");
    ASSERT_NE(nullptr, library) << dlerror();
    auto create = (CreateFunction)dlsym(library, "Java_com_tarqo_util_UtilType2SecurityContext_nativeCreate");
    auto initialize = (InitializeFunction)dlsym(library, "Java_com_tarqo_util_UtilType2SecurityContext_nativeInitialize2");
    auto cleanup = (CleanupFunction)dlsym(library, "Java_com_tarqo_util_UtilType2SecurityContext_nativeCleanup");
    FakeJvm *jvm = FakeJvmCreate();
    jlong handle = create(&jvm->env, nullptr);
    initialize(&jvm->env, nullptr, handle, FakeJvmNewString(jvm, u"HTTP/localhost"), 3);
    if (c.message != nullptr) {
        EXPECT_EQ(c.message, jvm->pendingMessage);
    } else {
        EXPECT_FALSE(jvm->exceptionPending) << jvm->pendingMessage;
    }
    FakeJvmClearException(jvm);
    cleanup(&jvm->env, nullptr, handle);
    FakeJvmClearException(jvm);
    FakeJvmDestroy(jvm);
    // Closed before the trace is read, so that lines written during the unload are in the file as
    // well.
    dlclose(library);

    struct stat status;
    ASSERT_EQ(0, stat(trace.c_str(), &status)) << "no trace file";
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group and others.
    EXPECT_EQ(0600u, status.st_mode & 0777) << "the trace file is the owner's alone";
    std::string text = ReadFile(trace);
    // Adds the whole trace to every failure reported below.
    SCOPED_TRACE(text);
    /* Every line: time stamp, thread, layer. */
    std::istringstream lines(text);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        EXPECT_TRUE(IsLoaderLine(line)) << line;
    }
    // At least the attach line and one about the provider; without this, an empty file would pass
    // the loop above.
    EXPECT_GE(count, 2);
    EXPECT_NE(std::string::npos, text.find("process attach: " + module));
    for (const std::string &pattern : c.lines) {
        // The folder's name differs in every run, so it is put into the pattern only here.
        EXPECT_TRUE(SomeLineMatches(text, Replace(pattern, "FOLDER", folder)))
            << "missing: " << pattern;
    }
    EXPECT_EQ(0, system(("rm -rf '" + folder + "'").c_str()));
}

// The exception is the same for all five failing providers; only the trace tells their causes
// apart.
const char *const notBound = "AcquireCredentialsHandle, 0x80090305";

// Several patterns contain the dynamic loader's own words, such as "invalid ELF header", so they
// depend on the C library's messages. ForeignMachine therefore leaves that part of the line open
// and checks the architectures, while MissingLibrary must show the same architecture twice and
// name the altered library.
INSTANTIATE_TEST_SUITE_P(
    Providers, LoaderTraceTest,
    ::testing::Values(
        TraceCase{"Complete", CompleteProvider, nullptr,
                  {"LoadLibraryW(\"secur32.dll\"): loaded FOLDER/libsecur32.so"}},
        TraceCase{"None", NoProvider, notBound,
                  {"LoadLibraryW(\"secur32.dll\"): dlopen(FOLDER/libsecur32.so) failed: "
                   "FOLDER/libsecur32.so: cannot open shared object file: No such file or directory",
                   "FOLDER/libsecur32.so: cannot be opened: No such file or directory"}},
        TraceCase{"Incomplete", IncompleteProvider, notBound,
                  {"LoadLibraryW(\"secur32.dll\"): loaded FOLDER/libsecur32.so",
                   "GetProcAddress(\"QueryCredentialsAttributesW\"): missing from "
                   "FOLDER/libsecur32.so (...); the provider is not bound",
                   "FreeLibrary(FOLDER/libsecur32.so)"}},
        TraceCase{"ForeignMachine", ForeignMachine, notBound,
                  {"dlopen(FOLDER/libsecur32.so) failed: ",
                   "FOLDER/libsecur32.so: ELF " FOREIGN_MACHINE "; this module: " OWN_MACHINE
                   "; a different architecture, which this process cannot load"}},
        TraceCase{"MissingLibrary", MissingLibrary, notBound,
                  {"dlopen(FOLDER/libsecur32.so) failed: libgssapi_krb5.so.0: cannot open shared "
                   "object file: No such file or directory",
                   "FOLDER/libsecur32.so: ELF " OWN_MACHINE "; this module: " OWN_MACHINE
                   "; the same architecture: a library it needs is missing"}},
        TraceCase{"NotElf", NotElf, notBound,
                  {"dlopen(FOLDER/libsecur32.so) failed: FOLDER/libsecur32.so: invalid ELF header",
                   "FOLDER/libsecur32.so: not an ELF shared library"}}),
    [](const ::testing::TestParamInfo<TraceCase> &info) { return std::string(info.param.name); });

/* Off unless asked: no file appears and nothing is written. */
TEST(LoaderTraceSetting, UnsetOrRelativeLeavesTheTraceOff)
{
    char folderTemplate[] = "/tmp/tq-trace.XXXXXX";
    std::string folder = mkdtemp(folderTemplate);
    std::string module = folder + "/libTQJDBCAuth03.so";
    WriteFile(module, ReadFile(MODULE_FILE));
    char previous[4096];
    ASSERT_NE(nullptr, getcwd(previous, sizeof previous));
    // A relative trace path would be created in the current directory, so that is moved to where
    // the check below looks for the file.
    ASSERT_EQ(0, chdir(folder.c_str()));
    setenv("TQJDBCAUTH_TRACE", "relative.log", 1);
    void *library = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    unsetenv("TQJDBCAUTH_TRACE");
    ASSERT_NE(nullptr, library) << dlerror();
    // The module is loaded and unloaded once, so a trace opened at either point would have left
    // its file.
    dlclose(library);
    ASSERT_EQ(0, chdir(previous));
    // A result other than zero means that access did not find the file.
    EXPECT_NE(0, access((folder + "/relative.log").c_str(), F_OK));
    EXPECT_EQ(0, system(("rm -rf '" + folder + "'").c_str()));
}

} // namespace
