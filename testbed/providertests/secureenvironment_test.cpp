/*
 * A process with AT_SECURE set (here a copy of this program with a file capability, run as
 * another user) must not take its ticket cache, configuration or trace from the environment,
 * just as MIT does not: the provider finds the same credentials as MIT's own acquisition, and the
 * trace stays off. The same copy without the capability, as this program's own user, shows that
 * the probe does see the variables where they count.
 */
#include "realmfixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>

namespace {

const uid_t otherUser = 65534;

/* The probe's "key value" lines; empty when it did not run to its end. */
std::map<std::string, std::string> RunProbe(const std::string &program, bool asOtherUser,
                                            const std::string &cache, const std::string &trace)
{
    std::map<std::string, std::string> lines;
    int output[2];
    if (pipe(output) != 0) {
        return lines;
    }
    pid_t child = fork();
    if (child == 0) {
        dup2(output[1], STDOUT_FILENO);
        close(output[0]);
        close(output[1]);
        setenv("KRB5CCNAME", cache.c_str(), 1);
        setenv("TQJDBCAUTH_TRACE", trace.c_str(), 1);
        if (asOtherUser && (setgroups(0, nullptr) != 0 || setresgid(otherUser, otherUser, otherUser) != 0 ||
                            setresuid(otherUser, otherUser, otherUser) != 0)) {
            _exit(3);
        }
        execl(program.c_str(), program.c_str(), secureProbeArgument, (char *)nullptr);
        _exit(4);
    }
    close(output[1]);
    std::string text;
    char buffer[512];
    for (ssize_t got; (got = read(output[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, (size_t)got);
    }
    close(output[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "the probe ended with status " << status << ": " << text;
        return lines;
    }
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        size_t blank = line.find(' ');
        lines[line.substr(0, blank)] = blank == std::string::npos ? "" : line.substr(blank + 1);
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

TEST(ProviderSecureEnvironment, AFileCapabilityProcessIgnoresTheVariablesAsMitDoes)
{
    ASSERT_FALSE(WholeSecondFolder().empty())
        << "needs root: the copy lives on the program's own file system (no nosuid)";
    std::string folder = WholeSecondFolder() + "/secure";
    ASSERT_EQ(0, mkdir(folder.c_str(), 0777));
    ASSERT_EQ(0, chmod(folder.c_str(), 01777));
    std::string plain = folder + "/probe";
    std::string capable = folder + "/probe-with-capability";
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    self[length] = 0;
    for (const std::string &copy : {plain, capable}) {
        ASSERT_EQ(0, system(("cp '" + std::string(self) + "' '" + copy + "' && chmod 755 '" +
                             copy + "'")
                                .c_str()));
    }
    /* Reading any file: enough to read another user's ticket cache. */
    ASSERT_EQ(0, system(("setcap cap_dac_read_search+ep '" + capable + "'").c_str()))
        << "setcap (libcap2-bin)";
    std::string cache = "FILE:" + TheRealm().directory + "/secure-alice.ccache";
    ASSERT_TRUE(system(("kinit -c '" + cache + "' -k -t '" + TheRealm().directory +
                        "/alice.keytab' alice@" + TheRealm().realm + " >/dev/null 2>&1")
                           .c_str()) == 0);
    std::string alice = "alice@" + TheRealm().realm;

    /* The same copy without the capability, as this program's user: every variable counts. */
    std::string ownTrace = folder + "/own-trace.log";
    std::map<std::string, std::string> own = RunProbe(plain, false, cache, ownTrace);
    EXPECT_EQ("0", own["secure"]);
    EXPECT_EQ("1", own["trace"]);
    EXPECT_EQ("1", own["variable"]);
    EXPECT_EQ(alice, own["mit"]);
    EXPECT_EQ(alice, own["provider"]);

    std::string trace = folder + "/secure-trace.log";
    std::map<std::string, std::string> secure = RunProbe(capable, true, cache, trace);
    ASSERT_EQ("1", secure["secure"]) << "the capability did not make a secure process";
    EXPECT_EQ("0", secure["trace"]);
    EXPECT_NE(0, access(trace.c_str(), F_OK)) << "the trace file was made";
    EXPECT_EQ("0", secure["variable"]);
    EXPECT_NE(alice, secure["mit"]) << "MIT itself took the variable";
    EXPECT_EQ(secure["mit"], secure["provider"]) << "the provider took a cache MIT refused";
    EXPECT_EQ(0, system(("rm -rf '" + folder + "'").c_str()));
}

} // namespace
