/*
 * Packages: QuerySecurityPackageInfoW, the names AcquireCredentialsHandleW takes, the
 * credential uses and principals it refuses, and the exports of the built library.
 */
#include "providerclient.h"
#include "realmfixture.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdio.h>
#include <unistd.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>

namespace {

// Cuts each UTF-16 unit down to one char, which is only right for ASCII text such as package
// names. A null pointer gives an empty string, so the result cannot tell null from empty.
std::string Narrow(const SEC_WCHAR *text)
{
    std::string out;
    while (text != nullptr && *text != 0) {
        out += (char)*text++;
    }
    return out;
}

TEST(ProviderPackages, QuerySecurityPackageInfoFindsNamesInAnyCase)
{
    // Whatever the case of the name asked for, the answer must carry the one spelling in the name
    // column: nEGOTIATE comes back as Negotiate.
    struct {
        const SEC_WCHAR *asked;
        const char *name;
        WORD rpcId;
    } found[] = {
        {u"Kerberos", "Kerberos", 16}, {u"kerberos", "Kerberos", 16},
        {u"KERBEROS", "Kerberos", 16}, {u"Negotiate", "Negotiate", 9},
        {u"nEGOTIATE", "Negotiate", 9}, {u"NTLM", "NTLM", 10},
        {u"ntlm", "NTLM", 10},
    };
    for (auto &c : found) {
        SCOPED_TRACE(Narrow(c.asked));
        PSecPkgInfoW info = nullptr;
        // The cast drops const because the SSPI prototype takes a writable string.
        ASSERT_EQ(SEC_E_OK, QuerySecurityPackageInfoW((SEC_WCHAR *)c.asked, &info));
        ASSERT_NE(nullptr, info);
        EXPECT_EQ(c.name, Narrow(info->Name));
        EXPECT_FALSE(Narrow(info->Comment).empty());
        EXPECT_EQ(c.rpcId, info->wRPCID);
        EXPECT_GE(info->cbMaxToken, 2888u);
        EXPECT_LE(info->cbMaxToken, 65535u); /* the module's largest token area */
        EXPECT_NE(0u, info->fCapabilities & SECPKG_FLAG_CONNECTION);
        EXPECT_EQ(SEC_E_OK, FreeContextBuffer(info));
        // Releasing the same pointer twice must be answered with an error, so the library has to
        // know which buffers are still outstanding before it frees anything.
        EXPECT_EQ(SEC_E_INVALID_HANDLE, FreeContextBuffer(info));
    }
    // Names must match as a whole: a prefix (Kerb), a trailing blank and a longer name (NTLMv2)
    // all fail. The output pointer has to stay null then, as callers may test it instead of the
    // status.
    for (const SEC_WCHAR *unknown : {u"", u"Kerb", u"Kerberos ", u"Schannel", u"NTLMv2"}) {
        SCOPED_TRACE(Narrow(unknown));
        PSecPkgInfoW info = nullptr;
        EXPECT_EQ(SEC_E_SECPKG_NOT_FOUND, QuerySecurityPackageInfoW((SEC_WCHAR *)unknown, &info));
        EXPECT_EQ(nullptr, info);
    }
    PSecPkgInfoW info = nullptr;
    EXPECT_EQ(SEC_E_SECPKG_NOT_FOUND, QuerySecurityPackageInfoW(nullptr, &info));
    // The name is a known one here, so the status can only come from the null output pointer.
    EXPECT_EQ(SEC_E_INVALID_PARAMETER, QuerySecurityPackageInfoW((SEC_WCHAR *)u"NTLM", nullptr));
}

// Acquires a credential, checks what must hold for any outcome and releases it again, so that
// callers only compare the returned status.
SECURITY_STATUS Acquire(const SEC_WCHAR *principal, const SEC_WCHAR *package, ULONG use,
                        void *authData = nullptr)
{
    // Starts at zero so that the check after the call can tell whether the library wrote a handle.
    CredHandle credential = {0, 0};
    TimeStamp expiry = {};
    SECURITY_STATUS status =
        AcquireCredentialsHandleW((SEC_WCHAR *)principal, (SEC_WCHAR *)package, use, nullptr,
                                  authData, nullptr, nullptr, &credential, &expiry);
    // The handle is set exactly when the call succeeds; a failed call that left a handle behind
    // would invite its caller to free it.
    EXPECT_EQ(status == SEC_E_OK, IsHandleSet(credential));
    if (status == SEC_E_OK) {
        EXPECT_GT(expiry.QuadPart, 0);
        EXPECT_EQ(SEC_E_OK, FreeCredentialsHandle(&credential));
    }
    return status;
}

TEST(ProviderPackages, AcquireCredentialsHandleChoices)
{
    // The principal rows rest on the test realm, where alice holds the current ticket and bob has
    // none. An empty and a null principal both mean the current logon. An unknown package and a
    // null one give the same status.
    struct {
        const char *label;
        const SEC_WCHAR *principal;
        const SEC_WCHAR *package;
        ULONG use;
        SECURITY_STATUS expected;
    } cases[] = {
        {"empty principal", u"", u"Kerberos", SECPKG_CRED_OUTBOUND, SEC_E_OK},
        {"null principal", nullptr, u"negotiate", SECPKG_CRED_OUTBOUND, SEC_E_OK},
        {"ntlm", u"", u"Ntlm", SECPKG_CRED_OUTBOUND, SEC_E_OK},
        {"named current user", u"alice@TQTEST.LOOPBACK", u"Kerberos", SECPKG_CRED_OUTBOUND,
         SEC_E_OK},
        {"user without ticket", u"bob@TQTEST.LOOPBACK", u"Kerberos", SECPKG_CRED_OUTBOUND,
         SEC_E_NO_CREDENTIALS},
        {"unknown package", u"", u"Digest", SECPKG_CRED_OUTBOUND, SEC_E_SECPKG_NOT_FOUND},
        {"null package", u"", nullptr, SECPKG_CRED_OUTBOUND, SEC_E_SECPKG_NOT_FOUND},
        {"inbound", u"", u"Kerberos", SECPKG_CRED_INBOUND, SEC_E_UNSUPPORTED_FUNCTION},
        {"both", u"", u"Negotiate", SECPKG_CRED_BOTH, SEC_E_UNSUPPORTED_FUNCTION},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.expected, Acquire(c.principal, c.package, c.use));
    }
    // A non-null authData pointer is enough for the refusal; explicit credentials are not
    // supported.
    char identity[64] = {0};
    EXPECT_EQ(SEC_E_UNSUPPORTED_FUNCTION,
              Acquire(u"", u"Kerberos", SECPKG_CRED_OUTBOUND, identity));
    // Goes to the library directly because Acquire passes real addresses for the handle and the
    // expiry, and this case needs both to be null.
    EXPECT_EQ(SEC_E_INVALID_PARAMETER,
              AcquireCredentialsHandleW((SEC_WCHAR *)u"", (SEC_WCHAR *)u"Kerberos",
                                        SECPKG_CRED_OUTBOUND, nullptr, nullptr, nullptr, nullptr,
                                        nullptr, nullptr));
}

TEST(ProviderPackages, ServerAndQueryEntriesAreUnsupported)
{
    // No live context is needed, since these entries are expected to refuse whatever they are
    // given.
    CtxtHandle context = {0, 0};
    ULONG attributes = 0;
    char buffer[64];
    EXPECT_EQ(SEC_E_UNSUPPORTED_FUNCTION,
              AcceptSecurityContext(nullptr, nullptr, nullptr, 0, SECURITY_NATIVE_DREP, &context,
                                    nullptr, &attributes, nullptr));
    EXPECT_EQ(SEC_E_UNSUPPORTED_FUNCTION, QueryContextAttributesW(&context, SECPKG_ATTR_SIZES, buffer));
    EXPECT_EQ(SEC_E_UNSUPPORTED_FUNCTION,
              QueryCredentialsAttributesW(&context, SECPKG_CRED_ATTR_NAMES, buffer));
}

/* The module binds all nine names or none; nothing of the provider's own leaks out. */
TEST(ProviderPackages, LibraryExportsTheNineEntryPointsOnly)
{
    // RTLD_NOW makes an unresolved symbol fail right here instead of at a later call. RTLD_LOCAL
    // keeps the library's names out of the global scope.
    void *library = dlopen(PROVIDER_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, library) << dlerror();
    for (const char *name :
         {"AcceptSecurityContext", "AcquireCredentialsHandleW", "DeleteSecurityContext",
          "FreeContextBuffer", "FreeCredentialsHandle", "InitializeSecurityContextW",
          "QuerySecurityPackageInfoW", "QueryContextAttributesW", "QueryCredentialsAttributesW"}) {
        EXPECT_NE(nullptr, dlsym(library, name)) << name;
    }
    // C++ functions are exported under mangled names that include their parameter types, so
    // looking up the plain name alone would prove little. If a signature changes, its mangled
    // string here has to change too, or the lookup finds nothing whether the function is exported
    // or not.
    for (const char *name : {"_Z12MapGssStatusjjPK12gss_OID_desc_struct", "MapGssStatus",
                             "_Z11FindPackagePKDs"}) {
        EXPECT_EQ(nullptr, dlsym(library, name)) << name;
    }
    dlclose(library);
}

} // namespace

namespace {

/* The same program again with GSS_MECH_CONFIG naming a file without gss-ntlmssp, running only
 * the case below: the GSSAPI library sets up its mechanisms for the whole process, so the
 * configuration has to be there from the start. True when the case passed there. */
bool RunWithoutGssNtlmssp(const char *caseName, std::string *output)
{
    // Finds its own executable through /proc, so the child is the same build wherever it was
    // started from.
    char program[4096];
    ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
    if (length <= 0) {
        return false;
    }
    // readlink does not terminate the string; reading at most one byte less than the array holds
    // leaves room for this zero.
    program[length] = 0;
    std::string config = TheRealm().directory + "/no-plugin-mechs.conf";
    // The temporary stream is closed at the end of this statement, so the file is complete on disk
    // before the child starts.
    std::ofstream(config) << "# no plugin mechanisms\n";
    // PROVIDERTESTS_WITHOUT_NTLM sends the child into the other branch of the test; without it the
    // child would start a further child, and so on. Standard error is merged in so that a failure
    // message shows everything.
    std::string command = "GSS_MECH_CONFIG='" + config + "' PROVIDERTESTS_WITHOUT_NTLM=1 '" +
                          program + "' --gtest_filter=" + caseName + " 2>&1";
    FILE *child = popen(command.c_str(), "r");
    if (child == nullptr) {
        return false;
    }
    char buffer[4096];
    size_t got = 0;
    // Reads until the child closes its output. Closing the pipe earlier could end a child that is
    // still writing.
    while ((got = fread(buffer, 1, sizeof buffer, child)) > 0) {
        output->append(buffer, got);
    }
    int status = pclose(child);
    // The exit status alone is not enough, because a filter that matches no test also exits with
    // 0. The summary line proves that exactly one case ran and passed.
    return status == 0 && output->find("[  PASSED  ] 1 test.") != std::string::npos;
}

TEST(ProviderPackages, NtlmIsNotFoundWithoutGssNtlmssp)
{
    // The test runs in two roles: the outer process, without the variable, only starts the child
    // and reports its output, and the child makes the checks below.
    if (getenv("PROVIDERTESTS_WITHOUT_NTLM") == nullptr) {
        std::string output;
        EXPECT_TRUE(RunWithoutGssNtlmssp("ProviderPackages.NtlmIsNotFoundWithoutGssNtlmssp",
                                         &output))
            << output;
        return;
    }
    PSecPkgInfoW info = nullptr;
    EXPECT_EQ(SEC_E_SECPKG_NOT_FOUND, QuerySecurityPackageInfoW((SEC_WCHAR *)u"NTLM", &info));
    EXPECT_EQ(SEC_E_SECPKG_NOT_FOUND, Acquire(u"", u"NTLM", SECPKG_CRED_OUTBOUND));
    /* The built-in mechanisms stay, and Negotiate does without NTLM. */
    HandshakeResult result =
        RunHandshake(u"Negotiate", u"postgres/localhost", moduleRequirements, AcceptAny);
    EXPECT_EQ(SEC_E_OK, result.clientStatus);
    // RunHandshake starts acceptorMajor at GSS_S_FAILURE, so GSS_S_COMPLETE shows that the
    // acceptor really took a token.
    EXPECT_EQ((OM_uint32)GSS_S_COMPLETE, result.acceptorMajor);
}

} // namespace
