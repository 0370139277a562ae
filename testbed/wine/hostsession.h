/*
 * What the checks of the Wine test host share: a session (the built module loaded by path,
 * its six decorated entries resolved, and a fake VM), helpers over its exceptions and
 * arrays, the record the fakesecur32 DLLs write, and the checks themselves, one function
 * each, grouped in files by what they exercise.
 */
#ifndef TESTBED_WINE_HOSTSESSION_H
#define TESTBED_WINE_HOSTSESSION_H

#include "fakejni.h"
#include "moduleentries.h"

#include <functional>
#include <string>
#include <vector>

struct Session {
    ModuleEntries module;
    FakeJvm *jvm;
    JNIEnv *env;
};

/* The path of TQJDBCAuth03.dll, from the command line. */
extern std::wstring modulePath;

/* The one way a check uses the module: load it under a fresh VM, run the body, unload it and
 * report any misuse of the VM the session saw; false when any of the three failed (the first
 * reason is kept in *why). */
bool WithSession(std::string *why, const std::function<bool(Session &session)> &body);
/* "class: message" of the pending exception, cleared as a Java catch would; "" if none. */
std::string TakeException(Session *session);
/* Compares what a call left pending with what was expected ("" for nothing). */
bool ExpectPending(Session *session, const char *step, const std::string &expected,
                   std::string *why);
jstring NewString(Session *session, const wchar_t *text);
/* nativeCreate, then nativeInitialize2 with the name and selector; true when each left what
 * was expected pending ("" for nothing). The handle is set even when initialising fails. */
bool CreateInitialized(Session *session, const wchar_t *name, jint selector,
                       const std::string &initializeException, jlong *handle, std::string *why);
/* One record's life: CreateInitialized, the body (skipped when initialising did not leave what
 * was expected), then nativeCleanup, which must leave cleanupException ("" for nothing). */
bool WithRecord(Session *session, const wchar_t *name, jint selector,
                const std::string &initializeException, const std::string &cleanupException,
                const std::function<bool(jlong handle)> &body, std::string *why);
std::vector<unsigned char> TokenBytes(jbyteArray array);
jbyteArray NewToken(Session *session, const std::vector<unsigned char> &bytes);
std::string Hex(unsigned long value);

/* The lines the fakesecur32 DLLs have written to JDBCAUTH_FAKE_PROVIDER_RECORD. */
std::vector<std::string> ReadRecord(void);
std::vector<std::string> RecordSince(size_t count);
std::string JoinLines(const std::vector<std::string> &lines);
bool ExpectRecord(const char *step, size_t since, const std::vector<std::string> &expected,
                  std::string *why);

/* The built file (filechecks.cpp). */
bool CheckExportsVmNamesOnly(std::string *why);
bool CheckVersionResource(std::string *why);
bool CheckOtherArchitectureRefused(std::string *why);
bool CheckArm64DllRefused(std::string *why);

/* Wine's own provider: NTLM for the current logon (ntlmchecks.cpp). */
bool CheckNtlmCurrentLogon(std::string *why);
bool CheckNtlmProviderAllocatedTokens(std::string *why);
bool CheckNtlmRestartOnOneRecord(std::string *why);
bool CheckNtlmDamagedResponseDenied(std::string *why);
bool CheckNtlmPostgresLogin(std::string *why);
/* The PostgreSQL login with the module's tokens, for a selector and the user it must log in. */
bool CheckPostgresLogin(jint selector, const std::string &user, int expectedContinues,
                        std::string *why);

/* Wine's own Kerberos through the test proxy that passes a null principal (kerberoschecks.cpp). */
bool CheckKerberosPostgresLogin(std::string *why);
bool CheckNegotiatePostgresLogin(std::string *why);

/* Wine's own provider: what it refuses (refusalchecks.cpp). */
bool CheckKerberosEmptyPrincipal(std::string *why);
bool CheckNegotiateEmptyPrincipal(std::string *why);

/* fakesecur32 under the real loader (bindingchecks.cpp). */
bool CheckFakeBound(std::string *why);
bool CheckFakeWithoutAccept(std::string *why);
bool CheckFakeWithoutQueryCredentials(std::string *why);
bool CheckLegacyNt40(std::string *why);
bool CheckWin98Secur32(std::string *why);
bool CheckPlantedCopiesIgnored(std::string *why);

/* The 32-bit module in a 64-bit prefix (wow64checks.cpp). */
bool CheckWow64Process(std::string *why);
bool CheckNativeSystem32CopyIgnored(std::string *why);

#endif
