/*
 * The provider's trace: which settings turn it on and what file it writes (owner-only, never
 * through a link, appended to), and what a failed logon leaves in it: each entry with its
 * package, target, requirements, status and token sizes, GSSAPI's own texts, and the cause,
 * with no password and no token byte.
 */
#include "providerclient.h"
#include "realmfixture.h"
#include "trace.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>

namespace {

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
        char folderTemplate[] = "/tmp/tq-provider-trace.XXXXXX";
        folder = mkdtemp(folderTemplate);
    }
    void TearDown() override
    {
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
        std::function<std::string(const std::string &)> setting; /* made in the folder */
        bool on;
    } cases[] = {
        {"a new file", [](const std::string &f) { return f + "/new.log"; }, true},
        {"stderr", [](const std::string &) { return std::string("stderr"); }, true},
        {"an existing owner-only file",
         [](const std::string &f) {
             std::string path = f + "/mine.log";
             std::ofstream(path) << "earlier line\n";
             chmod(path.c_str(), 0600);
             return path;
         },
         true},
        {"a file others may read",
         [](const std::string &f) {
             std::string path = f + "/shared.log";
             std::ofstream(path) << "";
             chmod(path.c_str(), 0644);
             return path;
         },
         false},
        {"a symbolic link",
         [](const std::string &f) {
             std::string target = f + "/target.log";
             std::ofstream(target) << "";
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
        StartProviderTrace(nullptr);
    }
    struct stat status;
    ASSERT_EQ(0, stat((folder + "/new.log").c_str(), &status));
    EXPECT_EQ(0600u, status.st_mode & 0777);
    EXPECT_NE(0, access((folder + "/trace.log").c_str(), F_OK));
    EXPECT_EQ("", ReadText(folder + "/target.log")) << "written through the link";

    /* An existing file is appended to. */
    StartProviderTrace((folder + "/mine.log").c_str());
    PROVIDER_TRACE("line %d", 2);
    StartProviderTrace(nullptr);
    std::string text = ReadText(folder + "/mine.log");
    EXPECT_EQ(0u, text.find("earlier line\n")) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(\n\S+Z tid \d+ provider: line 2\n$)")))
        << text;
}

/* A long or hostile text stays one line of bounded length. */
TEST_F(ProviderTraceTest, LinesAreBoundedAndControlCharactersReplaced)
{
    std::string path = folder + "/trace.log";
    StartProviderTrace(path.c_str());
    std::string longText(5000, 'x');
    PROVIDER_TRACE("target \"%s\"", "evil\nforged line\r");
    PROVIDER_TRACE("%s", longText.c_str());
    StartProviderTrace(nullptr);
    std::istringstream lines(ReadText(path));
    std::string first;
    std::string second;
    std::getline(lines, first);
    std::getline(lines, second);
    EXPECT_NE(std::string::npos, first.find("target \"evil?forged line?\"")) << first;
    EXPECT_EQ(1023u, second.size());
    EXPECT_EQ("...", second.substr(second.size() - 3));
    std::string rest;
    EXPECT_FALSE(std::getline(lines, rest)) << rest;
}

TEST_F(ProviderTraceTest, RefusedLogonNamesTheCauseAndNoSecret)
{
    std::string path = folder + "/trace.log";
    StartProviderTrace(path.c_str());
    RefusedLogon logon = RunWrongNtlmPasswordLogon();
    StartProviderTrace(nullptr);
    ASSERT_EQ(SEC_E_LOGON_DENIED, logon.status);
    ASSERT_GE(logon.tokens.size(), 2u);
    std::string text = ReadText(path);
    SCOPED_TRACE(text);

    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(std::regex_match(
            line, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z tid \d+ provider: [ -~]+)")))
            << line;
    }
    std::string first = std::to_string(logon.tokens[0].size());
    std::string second = std::to_string(logon.tokens[1].size());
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
        for (size_t at = 0; at + 8 <= token.size(); at += 8) {
            std::string raw(token.begin() + at, token.begin() + at + 8);
            EXPECT_EQ(std::string::npos, text.find(raw));
            char hex[17];
            for (int i = 0; i < 8; ++i) {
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
    EXPECT_NE(std::string::npos,
              text.find("AcquireCredentialsHandleW: package \"Kerberos\", principal \"(the current "
                        "logon)\", use 0x2 -> SEC_E_NO_CREDENTIALS 0x8009030e"))
        << text;
}

} // namespace
