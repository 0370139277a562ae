/*
 * The provider's trace: which settings turn it on and what file it writes (owner-only, never
 * through a link, appended to), and what a failed logon leaves in it: each entry with its
 * package, target, requirements, status and token sizes, GSSAPI's own texts, and the cause,
 * with no password and no token byte.
 */
#include "providerclient.h"
#include "realmfixture.h"
#include "trace.h"

#include <traceline.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>

namespace {

// Points the provider's trace at files in a throwaway folder, switches it on, off again, and then
// inspects what was written. The tests share one process-wide trace, so the fixture gives each of
// them an empty folder and turns the trace off at the end. Settings that could block in open() are
// tried in a forked child with a time limit. The later tests drive real logons and compare the
// text with statuses and token sizes taken from the same run. The file is read back whole and in
// binary, and a missing file reads as empty text.
std::string ReadText(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

/* Each test starts with a folder of its own and ends with the trace off again. */
class ProviderTraceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp() writes the chosen name over the X's, so the template has to be a writable
        // array; the member keeps a copy because the array ends with this function.
        char folderTemplate[] = "/tmp/tq-provider-trace.XXXXXX";
        folder = mkdtemp(folderTemplate);
    }
    void TearDown() override
    {
        // Runs also after a failed ASSERT left a test early, so a trace that is still on does not
        // carry over into the next test. It comes before the folder is removed.
        StartProviderTrace(nullptr);
        EXPECT_FALSE(ProviderTraceOn());
        EXPECT_EQ(0, system(("rm -rf '" + folder + "'").c_str()));
    }
    std::string folder;
};

TEST_F(ProviderTraceTest, OnlyStderrOrAnOwnerOnlyFileByAbsolutePathTurnsItOn)
{
    struct {
        const char *name;
        // A function rather than a string, because the files must be created inside the folder
        // that SetUp makes for this run.
        std::function<std::string(const std::string &)> setting; /* made in the folder */
        bool on;
    } cases[] = {
        {"a new file", [](const std::string &f) { return f + "/new.log"; }, true},
        {"stderr", [](const std::string &) { return std::string("stderr"); }, true},
        {"an existing owner-only file",
         [](const std::string &f) {
             std::string path = f + "/mine.log";
             // The unnamed stream closes at the end of the statement, so the line is on disk
             // before the mode changes and before the trace opens the file. The append check after
             // the loop needs this text.
             std::ofstream(path) << "earlier line\n";
             chmod(path.c_str(), 0600);
             return path;
         },
         true},
        {"a file others may read",
         [](const std::string &f) {
             std::string path = f + "/shared.log";
             std::ofstream(path) << "";
             // Set explicitly so that the umask cannot make the file owner-only; the mode is then
             // what tells this case from the one before.
             chmod(path.c_str(), 0644);
             return path;
         },
         false},
        {"a symbolic link",
         [](const std::string &f) {
             std::string target = f + "/target.log";
             std::ofstream(target) << "";
             // The target would be accepted under its own path, which leaves the link as the
             // ground for refusal.
             chmod(target.c_str(), 0600);
             EXPECT_EQ(0, symlink(target.c_str(), (f + "/link.log").c_str()));
             return f + "/link.log";
         },
         false},
        {"a folder", [](const std::string &f) { return f; }, false},
        {"a relative path", [](const std::string &) { return std::string("trace.log"); }, false},
        {"a missing folder", [](const std::string &f) { return f + "/missing/trace.log"; }, false},
        {"empty", [](const std::string &) { return std::string(); }, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string setting = c.setting(folder);
        StartProviderTrace(setting.c_str());
        EXPECT_EQ(c.on, ProviderTraceOn());
        // Without this, a trace left on by an accepted case could make the next, refused case look
        // as if it were on.
        StartProviderTrace(nullptr);
    }
    struct stat status;
    ASSERT_EQ(0, stat((folder + "/new.log").c_str(), &status));
    // The provider created this file itself, so the mode is the one it chose, not one set by the
    // test.
    EXPECT_EQ(0600u, status.st_mode & 0777);
    EXPECT_NE(0, access((folder + "/trace.log").c_str(), F_OK));
    EXPECT_EQ("", ReadText(folder + "/target.log")) << "written through the link";

    /* An existing file is appended to. */
    StartProviderTrace((folder + "/mine.log").c_str());
    PROVIDER_TRACE("line %d", 2);
    StartProviderTrace(nullptr);
    std::string text = ReadText(folder + "/mine.log");
    // Position 0 means the old line still starts the file: truncating or writing over it would
    // fail here.
    EXPECT_EQ(0u, text.find("earlier line\n")) << text;
    // The leading \n in the pattern is the one that ends "earlier line", and $ follows the new
    // line's own end, so exactly one line was added.
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(\n\S+Z tid \d+ provider: line 2\n$)")))
        << text;
}

/* Whether the provider's trace comes on for the setting, in a child process that is given two
 * seconds: "blocked" when the open did not return by then. */
std::string TraceComesOnInChild(const std::string &setting)
{
    // The child has its own copy of the trace state, so the parent's trace stays off and a hanging
    // open() can be ended by killing the child.
    pid_t child = fork();
    if (child == 0) {
        StartProviderTrace(setting.c_str());
        // _exit() skips the exit handlers and stdio buffers inherited from the test program. The
        // code is 1 for on and 0 for off.
        _exit(ProviderTraceOn() ? 1 : 0);
    }
    int status = 0;
    for (int i = 0; i < 200; ++i) {
        // WNOHANG returns 0 while the child still runs. 200 rounds with pauses of 10 ms give the
        // two seconds.
        if (waitpid(child, &status, WNOHANG) == child) {
            return WIFEXITED(status) ? (WEXITSTATUS(status) == 1 ? "on" : "off") : "crashed";
        }
        timespec pause = {0, 10000000L};
        nanosleep(&pause, nullptr);
    }
    kill(child, SIGKILL);
    // Collects the killed child so that it does not remain as a zombie.
    waitpid(child, &status, 0);
    return "blocked";
}

/* Paths that must never become the trace, owner-only as they are: a FIFO (whether a reader waits
 * on it or not: open() would block the library's load, and a reader would take the lines), a
 * device, a file with a second link. */
TEST_F(ProviderTraceTest, OnlyARegularFileOfOneLinkAndTheOwnUserIsOpened)
{
    std::string fifo = folder + "/fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    EXPECT_EQ("off", TraceComesOnInChild(fifo)) << "a FIFO with no reader";
    // O_NONBLOCK lets a FIFO be opened for reading with no writer present. With this reader
    // waiting, a non-blocking open for writing would succeed too, so failure of open() alone
    // cannot account for "off" here.
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ("off", TraceComesOnInChild(fifo)) << "a FIFO with a reader";
    close(reader);

    // O_NOCTTY keeps the new terminal from becoming the process's controlling one. The master
    // stays open until after the check because the device path goes away with it.
    int terminal = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(0, grantpt(terminal));
    std::string device = ptsname(terminal);
    ASSERT_EQ(0, chmod(device.c_str(), 0600));
    EXPECT_EQ("off", TraceComesOnInChild(device)) << "a terminal device of the own user, 0600";
    close(terminal);

    std::string linked = folder + "/linked.log";
    std::ofstream(linked) << "";
    ASSERT_EQ(0, chmod(linked.c_str(), 0600));
    // Shows that the path, mode and owner are acceptable, so the link count going from 1 to 2 is
    // the only thing that changes before the next check.
    EXPECT_EQ("on", TraceComesOnInChild(linked)) << "the same file before its second link";
    ASSERT_EQ(0, link(linked.c_str(), (folder + "/second-link.log").c_str()));
    EXPECT_EQ("off", TraceComesOnInChild(linked)) << "a file with two links";
}

/* Owner-only, but another user's (here nobody's, whom the program's user namespace maps). */
TEST_F(ProviderTraceTest, AFileOfAnotherUserIsRefused)
{
    std::string foreign = folder + "/foreign.log";
    std::ofstream(foreign) << "";
    ASSERT_EQ(0, chmod(foreign.c_str(), 0600));
    ASSERT_EQ(0, chown(foreign.c_str(), 65534, 65534)) << "needs nobody mapped (run as root)";
    // Root can open a 0600 file of another user, so the refusal has to come from looking at the
    // owner, not from the permission bits.
    EXPECT_EQ("off", TraceComesOnInChild(foreign)) << "a file of another user";
}

/* The trace's descriptor waits again once open (lines are written whole) and is not inherited
 * by a program the process runs. */
TEST_F(ProviderTraceTest, TheDescriptorBlocksAndIsClosedOnExec)
{
    std::string path = folder + "/trace.log";
    // Calls the opening step directly to get at the descriptor, which the caller then owns and
    // closes.
    int fd = OpenTraceSetting(path.c_str());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(0, fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_NE(0, fcntl(fd, F_GETFD) & FD_CLOEXEC);
    close(fd);

    StartProviderTrace(path.c_str());
    ASSERT_TRUE(ProviderTraceOn());
    std::string listing = folder + "/descriptors.txt";
    // A descriptor without close-on-exec would pass through the shell to ls, and /proc/self is ls
    // itself, so the trace's path would appear as a link target.
    ASSERT_EQ(0, system(("ls -l /proc/self/fd/ >'" + listing + "' 2>&1").c_str()));
    StartProviderTrace(nullptr);
    std::string text = ReadText(listing);
    // The listing is the standard output of ls and so must name itself; this proves that the
    // descriptors really were listed before the absence of the trace is judged.
    EXPECT_NE(std::string::npos, text.find("descriptors.txt")) << text;
    EXPECT_EQ(std::string::npos, text.find(path)) << "the trace file was inherited:\n" << text;
}

/* A long or hostile text stays one line of bounded length: every character a viewer may break
 * a line at becomes one '?'. */
TEST_F(ProviderTraceTest, LinesAreBoundedAndControlCharactersReplaced)
{
    // Literals such as "a\x7f" "b" are split because a hex escape takes in every hex digit that
    // follows, b included. A character of several bytes yields one '?': C2 85 and E2 80 A8 each
    // shrink to a single mark. The last case holds near neighbours: U+00A0 follows the C1 range,
    // U+2027 precedes U+2028, and the final byte A9 of é also ends U+2029.
    const struct {
        const char *name;
        const char *text;
        const char *shown;
    } cases[] = {
        {"newline and carriage return", "evil\nforged line\r", "evil?forged line?"},
        {"tab and escape", "a\tb\x1b[2Jc", "a?b?[2Jc"},
        {"DEL", "a\x7f" "b", "a?b"},
        {"C1 control U+0085 (next line)", "a\xc2\x85" "b", "a?b"},
        {"C1 controls U+0080 and U+009F", "a\xc2\x80" "b\xc2\x9f" "c", "a?b?c"},
        {"U+2028 line separator", "a\xe2\x80\xa8" "b", "a?b"},
        {"U+2029 paragraph separator", "a\xe2\x80\xa9" "b", "a?b"},
        {"letters beside them stay", "\xc2\xa0\xe2\x80\xa7\xc3\xa9", "\xc2\xa0\xe2\x80\xa7\xc3\xa9"},
    };
    std::string path = folder + "/trace.log";
    StartProviderTrace(path.c_str());
    for (const auto &c : cases) {
        PROVIDER_TRACE("target \"%s\"", c.text);
    }
    std::string longText(5000, 'x');
    PROVIDER_TRACE("%s", longText.c_str());
    StartProviderTrace(nullptr);
    std::istringstream lines(ReadText(path));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string line;
        // good() is false when the text ends before a newline, so this also requires each line to
        // be terminated.
        ASSERT_TRUE(std::getline(lines, line).good());
        EXPECT_NE(std::string::npos, line.find(std::string("target \"") + c.shown + "\""))
            << line;
    }
    std::string last;
    std::getline(lines, last);
    // getline drops the newline, so the whole line is 1024 bytes, with the time stamp and prefix
    // counted in and "..." as its last three characters.
    EXPECT_EQ(1023u, last.size());
    EXPECT_EQ("...", last.substr(last.size() - 3));
    std::string rest;
    // Nothing may follow: the cut part of the long text is dropped, not continued on another line.
    EXPECT_FALSE(std::getline(lines, rest)) << rest;
}

TEST_F(ProviderTraceTest, RefusedLogonNamesTheCauseAndNoSecret)
{
    std::string path = folder + "/trace.log";
    StartProviderTrace(path.c_str());
    RefusedLogon logon = RunWrongNtlmPasswordLogon();
    // Stopped before the assertions, so the text read below covers this logon alone and is
    // complete.
    StartProviderTrace(nullptr);
    ASSERT_EQ(SEC_E_LOGON_DENIED, logon.status);
    // Both sizes are used below to build the expected lines; indexing needs the two tokens to
    // exist.
    ASSERT_GE(logon.tokens.size(), 2u);
    std::string text = ReadText(path);
    SCOPED_TRACE(text);

    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // regex_match has to cover the whole line, and [ -~] is printable ASCII from space to
        // tilde, so one stray control or non-ASCII byte fails it.
        EXPECT_TRUE(std::regex_match(
            line, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z tid \d+ provider: [ -~]+)")))
            << line;
    }
    // Token sizes can differ between runs, so the expected numbers come from the tokens this logon
    // produced.
    std::string first = std::to_string(logon.tokens[0].size());
    std::string second = std::to_string(logon.tokens[1].size());
    // Each piece is searched for on its own, so their order in the trace is not checked. The first
    // continuing step is split in two around the size of the incoming token, which is left open.
    const std::string expectations[] = {
             std::string("AcquireCredentialsHandleW: package \"Negotiate\", principal \"(the "
                         "current logon)\", use 0x2 -> SEC_E_OK 0x00000000"),
             std::string("ticket cache (default): ") + MissingFile("ccache"),
             std::string("the current logon's credentials: "),
             "gss_init_sec_context: mechanism spnego (in use: ",
             "InitializeSecurityContextW (first step): package Negotiate, target "
             "\"postgres/localhost\", requirements 0x0000081f, token in 0, out " + first +
                 " -> SEC_I_CONTINUE_NEEDED 0x00090312",
             "InitializeSecurityContextW (continuing step): package Negotiate, target "
             "\"postgres/localhost\", requirements 0x0000081f, token in ",
             "out " + second + " -> SEC_I_CONTINUE_NEEDED 0x00090312",
             std::string("GSS major 0x000d0000 \"Unspecified GSS failure."),
             std::string("the server's token is SPNEGO's reject (the server refused the logon) "
                         "-> SEC_E_LOGON_DENIED 0x8009030c"),
             std::string("InitializeSecurityContextW (continuing step): package Negotiate, "
                         "target \"postgres/localhost\", requirements 0x0000081f, token in 9, out "
                         "0 -> SEC_E_LOGON_DENIED 0x8009030c"),
             std::string("DeleteSecurityContext -> SEC_E_OK 0x00000000"),
             std::string("FreeCredentialsHandle -> SEC_E_OK 0x00000000"),
    };
    for (const std::string &expected : expectations) {
        EXPECT_NE(std::string::npos, text.find(expected)) << "missing: " << expected;
    }
    /* No password, right or wrong, and no run of token bytes, raw or in hexadecimal. */
    EXPECT_EQ(std::string::npos, text.find(NtlmPassword()));
    EXPECT_EQ(std::string::npos, text.find(WrongNtlmPassword()));
    for (const Token &token : logon.tokens) {
        // Compares whole blocks of 8 bytes: a 20-byte token gives bytes 0-7 and 8-15, and the last
        // four are not searched for. A copied run of 15 bytes within the blocks contains a full
        // one wherever it starts.
        for (size_t at = 0; at + 8 <= token.size(); at += 8) {
            std::string raw(token.begin() + at, token.begin() + at + 8);
            EXPECT_EQ(std::string::npos, text.find(raw));
            char hex[17];
            for (int i = 0; i < 8; ++i) {
                // Each call writes two digits and a terminator that the next call overwrites; the
                // eighth ends at hex[16], which is why the array has 17 places.
                snprintf(hex + 2 * i, 3, "%02x", token[at + i]);
            }
            EXPECT_EQ(std::string::npos, text.find(hex)) << hex;
        }
    }
}

/* No ticket: the acquisition's line and GSSAPI's text name the cache that is missing. */
TEST_F(ProviderTraceTest, NoTicketNamesTheMissingCache)
{
    std::string path = folder + "/trace.log";
    // Set before the acquisition, which is where the default cache is looked up. With Kerberos
    // alone the missing cache already fails this call, while Negotiate in the test above still
    // acquires and goes on with NTLM.
    ScopedEnvironment cache("KRB5CCNAME", MissingFile("ccache").c_str());
    StartProviderTrace(path.c_str());
    ProviderClient client;
    EXPECT_EQ(SEC_E_NO_CREDENTIALS, AcquireClient(&client, u"Kerberos", u"postgres/localhost"));
    ReleaseClient(&client);
    StartProviderTrace(nullptr);
    std::string text = ReadText(path);
    EXPECT_NE(std::string::npos,
              text.find("\"No Kerberos credentials available (default cache: " +
                        MissingFile("ccache") + ")\", mechanism krb5 -> SEC_E_NO_CREDENTIALS "
                                                "0x8009030e"))
        << text;
    // The same status is expected twice, once beside GSSAPI's text and once as the result of the
    // whole call, so cause and outcome can be matched in the trace.
    EXPECT_NE(std::string::npos,
              text.find("AcquireCredentialsHandleW: package \"Kerberos\", principal \"(the current "
                        "logon)\", use 0x2 -> SEC_E_NO_CREDENTIALS 0x8009030e"))
        << text;
}

} // namespace
