/*
 * A Java VM's part for the built TQJDBCAuth03.dll under Wine: the module is loaded by path, its
 * six native methods are resolved by the names a VM of this architecture looks up and driven
 * through the fake JNIEnv. Each check named on the command line prints "PASS <name>" or "FAIL <name>: <why>";
 * the exit code is the number of failures.
 *
 *   jvmhost.exe <path of TQJDBCAuth03.dll> <check>...
 *
 * Which provider the module meets is set up outside: Wine's own secur32 (NTLM through a private
 * winbindd), or the fake provider DLL fakesecur32 placed in the system directory, or planted beside
 * this program and in the current directory (JDBCAUTH_FAKE_PROVIDER_RECORD names the file the
 * fakes write to). The PostgreSQL login check takes the port of a loopback server from
 * JDBCAUTH_PG_PORT (and the Kerberos ones the user with a ticket from JDBCAUTH_PG_USER); the
 * other-architecture check the path of the other DLL from JDBCAUTH_OTHER_DLL, and the ARM64
 * check the ARM64 DLL's from JDBCAUTH_ARM64_DLL.
 */
#include "hostsession.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

/* ------------------------------------------------------------------------------------------
 * Command line
 * ------------------------------------------------------------------------------------------ */

struct Check {
    const char *name;
    bool (*run)(std::string *why);
};

const Check CHECKS[] = {
    {"exports-vm-names-only", CheckExportsVmNamesOnly},
    {"version-resource", CheckVersionResource},
    {"other-architecture-refused", CheckOtherArchitectureRefused},
    {"arm64-dll-refused", CheckArm64DllRefused},
    {"ntlm-current-logon", CheckNtlmCurrentLogon},
    {"ntlm-provider-allocated-tokens", CheckNtlmProviderAllocatedTokens},
    {"ntlm-restart-on-one-record", CheckNtlmRestartOnOneRecord},
    {"ntlm-damaged-response-denied", CheckNtlmDamagedResponseDenied},
    {"ntlm-postgres-login", CheckNtlmPostgresLogin},
    {"kerberos-postgres-login", CheckKerberosPostgresLogin},
    {"negotiate-postgres-login", CheckNegotiatePostgresLogin},
    {"kerberos-empty-principal-refused", CheckKerberosEmptyPrincipal},
    {"negotiate-first-step-refused", CheckNegotiateEmptyPrincipal},
    {"fake-complete-bound", CheckFakeBound},
    {"fake-without-accept-refused", CheckFakeWithoutAccept},
    {"fake-without-query-credentials-refused", CheckFakeWithoutQueryCredentials},
    {"nt40-binds-security-dll-ntlm-only", CheckLegacyNt40},
    {"win98-binds-secur32", CheckWin98Secur32},
    {"planted-copies-not-loaded", CheckPlantedCopiesIgnored},
    {"wow64-process", CheckWow64Process},
    {"wow64-system32-copy-not-loaded", CheckNativeSystem32CopyIgnored},
};

} // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: jvmhost.exe <TQJDBCAuth03.dll> <check>...\n");
        return 2;
    }
    modulePath = argv[1];
    int failures = 0;
    for (int i = 2; i < argc; i++) {
        char name[128];
        WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, name, sizeof name, nullptr, nullptr);
        const Check *check = nullptr;
        for (const Check &c : CHECKS) {
            if (strcmp(c.name, name) == 0) {
                check = &c;
            }
        }
        std::string why;
        bool passed = check != nullptr && check->run(&why);
        if (check == nullptr) {
            why = "no such check";
        }
        if (passed) {
            printf("PASS %s\n", name);
        } else {
            printf("FAIL %s: %s\n", name, why.c_str());
            failures++;
        }
        fflush(stdout);
    }
    return failures;
}
