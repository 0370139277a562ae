/*
 * A Java VM's part for the built TQJDBCAuth03.dll under Wine: the module is loaded by path, its
 * six native methods are resolved by their decorated names and driven through the stand-in
 * JNIEnv. Each check named on the command line prints "PASS <name>" or "FAIL <name>: <why>";
 * the exit code is the number of failures.
 *
 *   jvmhost.exe <path of TQJDBCAuth03.dll> <check>...
 *
 * Which provider the module meets is set up outside: Wine's own secur32 (NTLM through a private
 * winbindd), or a stand-in provider library placed in the system directory, or planted beside
 * this program and in the current directory (JDBCAUTH_FAKE_PROVIDER_RECORD names the file the
 * stand-ins write to). The PostgreSQL login check takes the port of a loopback server from
 * JDBCAUTH_PG_PORT.
 */
#include "fakejni.h"
#include "moduleentries.h"
#include "ntlmacceptor.h"
#include "pgwire.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

/* ------------------------------------------------------------------------------------------
 * A VM with the module loaded
 * ------------------------------------------------------------------------------------------ */

struct Session {
    ModuleEntries module;
    FakeJvm *jvm;
    JNIEnv *env;
};

std::wstring modulePath;

bool OpenSession(Session *session, std::string *why)
{
    if (!LoadModuleEntries(modulePath, &session->module, why)) {
        return false;
    }
    session->jvm = FakeJvmCreate();
    session->env = &session->jvm->env;
    return true;
}

/* Unloads the module and reports any misuse of the VM the session saw. */
bool CloseSession(Session *session, std::string *why)
{
    FakeJvmCheckReleased(session->jvm);
    bool clean = session->jvm->violations.empty();
    if (!clean && why->empty()) {
        *why = "JNI misuse: " + session->jvm->violations[0];
    }
    FakeJvmDestroy(session->jvm);
    UnloadModuleEntries(&session->module);
    return clean;
}

/* "class: message" of the pending exception, cleared as a Java catch would; "" if none. */
std::string TakeException(Session *session)
{
    FakeJvm *jvm = session->jvm;
    if (!jvm->exceptionPending) {
        return std::string();
    }
    std::string text = jvm->pendingClass + ": " + jvm->pendingMessage;
    FakeJvmClearException(jvm);
    return text;
}

/* Compares what a call left pending with what was expected ("" for nothing). */
bool ExpectPending(Session *session, const char *step, const std::string &expected,
                   std::string *why)
{
    std::string actual = TakeException(session);
    if (actual == expected) {
        return true;
    }
    *why = std::string(step) + ": expected [" + expected + "], got [" + actual + "]";
    return false;
}

jstring NewString(Session *session, const wchar_t *text)
{
    std::u16string units;
    for (; *text != 0; text++) {
        units.push_back((char16_t)*text);
    }
    return FakeJvmNewString(session->jvm, units);
}

std::vector<unsigned char> TokenBytes(jbyteArray array)
{
    std::vector<unsigned char> bytes;
    if (array != nullptr) {
        for (jbyte b : FakeJvmBytes(array)) {
            bytes.push_back((unsigned char)b);
        }
    }
    return bytes;
}

jbyteArray NewToken(Session *session, const std::vector<unsigned char> &bytes)
{
    return FakeJvmNewByteArray(session->jvm, std::vector<jbyte>(bytes.begin(), bytes.end()));
}

std::string Hex(unsigned long value)
{
    char text[16];
    snprintf(text, sizeof text, "0x%lx", value);
    return text;
}

/* ------------------------------------------------------------------------------------------
 * Stand-in provider record
 * ------------------------------------------------------------------------------------------ */

std::vector<std::string> ReadRecord(void)
{
    std::vector<std::string> lines;
    char path[MAX_PATH];
    DWORD length = GetEnvironmentVariableA("JDBCAUTH_FAKE_PROVIDER_RECORD", path, sizeof path);
    if (length == 0 || length >= sizeof path) {
        return lines;
    }
    FILE *file = fopen(path, "rb");
    if (file == nullptr) {
        return lines;
    }
    char line[512];
    while (fgets(line, sizeof line, file) != nullptr) {
        size_t n = strlen(line);
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) {
            line[--n] = 0;
        }
        lines.push_back(line);
    }
    fclose(file);
    return lines;
}

/* The lines written since a count taken earlier. */
std::vector<std::string> RecordSince(size_t count)
{
    std::vector<std::string> lines = ReadRecord();
    lines.erase(lines.begin(), lines.begin() + (count < lines.size() ? count : lines.size()));
    return lines;
}

std::string JoinLines(const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &line : lines) {
        text += (text.empty() ? "" : " | ") + line;
    }
    return text;
}

bool ExpectRecord(const char *step, size_t since, const std::vector<std::string> &expected,
                  std::string *why)
{
    std::vector<std::string> actual = RecordSince(since);
    if (actual == expected) {
        return true;
    }
    *why = std::string(step) + ": provider record [" + JoinLines(actual) + "], expected [" +
           JoinLines(expected) + "]";
    return false;
}

/* ------------------------------------------------------------------------------------------
 * The built file
 * ------------------------------------------------------------------------------------------ */

/* A 32-bit VM tries the decorated name first, then the plain one: only the decorated may exist,
 * or a VM could bind a name whose argument size it has not checked. */
bool CheckExportsDecoratedOnly(std::string *why)
{
    Session session;
    if (!OpenSession(&session, why)) {
        return false;
    }
    bool ok = true;
    for (const char *decorated : DECORATED_EXPORT_NAMES) {
        std::string plain = decorated + 1;
        std::string undecorated = plain.substr(0, plain.find('@'));
        for (const std::string &twin : {plain, undecorated}) {
            if (GetProcAddress(session.module.module, twin.c_str()) != nullptr) {
                *why = "undecorated export present: " + twin;
                ok = false;
            }
        }
    }
    return CloseSession(&session, why) && ok;
}

bool CheckVersionComments(std::string *why)
{
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(modulePath.c_str(), &ignored);
    if (size == 0) {
        *why = "no version resource, error " + std::to_string(GetLastError());
        return false;
    }
    std::vector<unsigned char> block(size);
    if (!GetFileVersionInfoW(modulePath.c_str(), 0, size, block.data())) {
        *why = "GetFileVersionInfoW failed";
        return false;
    }
    struct Translation {
        WORD language, codePage;
    } *translations = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", (void **)&translations,
                        &length) ||
        length < sizeof(Translation)) {
        *why = "no translation table";
        return false;
    }
    wchar_t key[64];
    swprintf(key, 64, L"\\StringFileInfo\\%04x%04x\\Comments", translations[0].language,
             translations[0].codePage);
    wchar_t *value = nullptr;
    if (!VerQueryValueW(block.data(), key, (void **)&value, &length) || value == nullptr) {
        *why = "no Comments value";
        return false;
    }
    if (wcscmp(value, L"Support 32-bit DLL for Type 2 OS Authentication") != 0) {
        char text[256];
        snprintf(text, sizeof text, "Comments is [%ls]", value);
        *why = text;
        return false;
    }
    return true;
}

/* ------------------------------------------------------------------------------------------
 * Wine's own provider
 * ------------------------------------------------------------------------------------------ */

struct NtlmCase {
    bool secondEntries;       /* nativeGetSecurityToken2 instead of nativeGetSecurityToken */
    jint contextRequirements; /* for nativeGetSecurityToken2 */
    int rounds;               /* whole handshakes on one record */
    bool damageResponse;      /* the acceptor must then refuse the AUTHENTICATE message */
};

/* One handshake: the module's tokens to Wine's AcceptSecurityContext until it accepts. */
bool RunNtlmHandshake(Session *session, jlong handle, const NtlmCase &c, std::string *why)
{
    NtlmAcceptor acceptor;
    if (!StartNtlmAcceptor(&acceptor, why)) {
        return false;
    }
    std::vector<unsigned char> serverToken;
    std::vector<unsigned char> clientToken;
    SECURITY_STATUS status = SEC_I_CONTINUE_NEEDED;
    bool ok = true;
    for (int leg = 0; leg < 4 && status == SEC_I_CONTINUE_NEEDED && ok; leg++) {
        jbyteArray input = leg == 0 ? nullptr : NewToken(session, serverToken);
        jbyteArray output =
            c.secondEntries
                ? session->module.nativeGetSecurityToken2(session->env, nullptr, handle, input,
                                                          c.contextRequirements)
                : session->module.nativeGetSecurityToken(session->env, nullptr, handle, input);
        ok = ExpectPending(session, "nativeGetSecurityToken", "", why);
        clientToken = TokenBytes(output);
        if (ok && clientToken.empty()) {
            *why = "no client token at leg " + std::to_string(leg + 1);
            ok = false;
        }
        if (ok && leg == 1 && c.damageResponse && !DamageNtResponse(&clientToken)) {
            *why = "second token is no AUTHENTICATE message";
            ok = false;
        }
        if (ok) {
            status = AcceptNtlmToken(&acceptor, clientToken, &serverToken);
        }
    }
    if (ok && c.damageResponse) {
        if (status != SEC_E_LOGON_DENIED) {
            *why = "damaged response ended with " + Hex((unsigned long)status);
            ok = false;
        }
    } else if (ok && status != SEC_E_OK) {
        *why = "AcceptSecurityContext ended with " + Hex((unsigned long)status);
        ok = false;
    }
    if (ok && !c.damageResponse) {
        /* The accepted AUTHENTICATE message names this process's logon. */
        wchar_t user[256];
        DWORD size = 256;
        GetUserNameW(user, &size);
        std::wstring tokenDomain, tokenUser;
        if (!ReadAuthenticateNames(clientToken, &tokenDomain, &tokenUser) ||
            _wcsicmp(tokenUser.c_str(), user) != 0) {
            char text[300];
            snprintf(text, sizeof text, "token names [%ls\\%ls], current logon [%ls]",
                     tokenDomain.c_str(), tokenUser.c_str(), user);
            *why = text;
            ok = false;
        }
    }
    StopNtlmAcceptor(&acceptor);
    return ok;
}

bool CheckNtlm(const NtlmCase &c, std::string *why)
{
    Session session;
    if (!OpenSession(&session, why)) {
        return false;
    }
    jlong handle = session.module.nativeCreate(session.env, nullptr);
    bool ok = ExpectPending(&session, "nativeCreate", "", why);
    if (ok) {
        session.module.nativeInitialize2(session.env, nullptr, handle,
                                         NewString(&session, L"HOST/localhost"), 2);
        ok = ExpectPending(&session, "nativeInitialize2", "", why);
    }
    for (int round = 0; ok && round < c.rounds; round++) {
        ok = RunNtlmHandshake(&session, handle, c, why);
    }
    if (handle != 0) {
        session.module.nativeCleanup(session.env, nullptr, handle);
        ok = ExpectPending(&session, "nativeCleanup", "", why) && ok;
    }
    return CloseSession(&session, why) && ok;
}

bool CheckNtlmCurrentLogon(std::string *why)
{
    return CheckNtlm(NtlmCase{false, 0, 1, false}, why);
}

/* With ISC_REQ_ALLOCATE_MEMORY Wine writes each token into a buffer of its own, which the
 * module must copy and give back with FreeContextBuffer. */
bool CheckNtlmProviderAllocatedTokens(std::string *why)
{
    return CheckNtlm(NtlmCase{true, ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_CONNECTION, 1, false}, why);
}

/* A null token on a record that finished a handshake deletes that context and starts anew. */
bool CheckNtlmRestartOnOneRecord(std::string *why)
{
    return CheckNtlm(NtlmCase{false, 0, 2, false}, why);
}

/* The acceptor really checks the response: one changed byte and the logon is denied. */
bool CheckNtlmDamagedResponseDenied(std::string *why)
{
    return CheckNtlm(NtlmCase{false, 0, 1, true}, why);
}

/* The authentication messages of a GSSAPI login, answered with the module's tokens as a JDBC
 * driver does: the first step on R 7, each R 8 token fed to the next step, and a 'p' message
 * only when the step gave output. The number of R 8 messages goes to *continues. */
bool AuthenticateToPostgres(Session *session, jlong handle, PgConnection *connection,
                            int *continues, std::string *why)
{
    PgMessage message;
    for (int i = 0; i < 16; i++) {
        if (!PgReadMessage(connection, &message, why)) {
            return false;
        }
        if (message.type == 'E') {
            *why = "server error " + PgErrorText(message.body);
            return false;
        }
        if (message.type == 'N') {
            continue;
        }
        int32_t code = PgReadInt32(message.body, 0);
        if (message.type != 'R' || message.body.size() < 4 || (code != 0 && code != 7 && code != 8)) {
            *why = std::string("unexpected message '") + message.type + "' code " +
                   std::to_string(code) + " during authentication";
            return false;
        }
        if (code == 0) {
            return true;
        }
        jbyteArray input = nullptr;
        if (code == 8) {
            (*continues)++;
            input = NewToken(session, std::vector<unsigned char>(message.body.begin() + 4,
                                                                 message.body.end()));
        }
        jbyteArray output =
            session->module.nativeGetSecurityToken(session->env, nullptr, handle, input);
        if (!ExpectPending(session, "nativeGetSecurityToken", "", why)) {
            return false;
        }
        if (output == nullptr && code == 7) {
            *why = "the first step gave no token";
            return false;
        }
        if (output != nullptr && !PgSendMessage(connection, 'p', TokenBytes(output), why)) {
            return false;
        }
    }
    *why = "no AuthenticationOk after 16 messages";
    return false;
}

/* The module's NTLM tokens for the current logon log it in to the PostgreSQL server on
 * 127.0.0.1:JDBCAUTH_PG_PORT, whose gss-ntlmssp knows that logon's password and maps its
 * DOMAIN\user to the bare name: the server must say the session belongs to that user. */
bool CheckNtlmPostgresLogin(std::string *why)
{
    char port[16];
    DWORD length = GetEnvironmentVariableA("JDBCAUTH_PG_PORT", port, sizeof port);
    if (length == 0 || length >= sizeof port) {
        *why = "JDBCAUTH_PG_PORT is not set";
        return false;
    }
    char user[256];
    DWORD size = sizeof user;
    if (!GetUserNameA(user, &size)) {
        *why = "GetUserNameA failed";
        return false;
    }
    Session session;
    if (!OpenSession(&session, why)) {
        return false;
    }
    jlong handle = session.module.nativeCreate(session.env, nullptr);
    bool ok = ExpectPending(&session, "nativeCreate", "", why);
    if (ok) {
        session.module.nativeInitialize2(session.env, nullptr, handle,
                                         NewString(&session, L"postgres/localhost"), 2);
        ok = ExpectPending(&session, "nativeInitialize2", "", why);
    }
    PgConnection connection;
    ok = ok && PgConnect("127.0.0.1", atoi(port), &connection, why);
    if (ok) {
        int continues = 0;
        std::string currentUser;
        ok = PgSendStartup(&connection, user, "postgres", why) &&
             AuthenticateToPostgres(&session, handle, &connection, &continues, why) &&
             PgWaitForReady(&connection, why) &&
             PgQuerySingleValue(&connection, "SELECT current_user", &currentUser, why);
        /* NTLM is three legs: the server's CHALLENGE is its only continuation. */
        if (ok && continues != 1) {
            *why = "the server sent " + std::to_string(continues) + " continuations, expected 1";
            ok = false;
        }
        if (ok && _stricmp(currentUser.c_str(), user) != 0) {
            *why = "current_user is [" + currentUser + "], the current logon [" + user + "]";
            ok = false;
        }
        if (ok) {
            PgSendMessage(&connection, 'X', std::vector<unsigned char>(), why);
        }
        PgClose(&connection);
    }
    if (handle != 0) {
        session.module.nativeCleanup(session.env, nullptr, handle);
        ok = ExpectPending(&session, "nativeCleanup", "", why) && ok;
    }
    return CloseSession(&session, why) && ok;
}

/* The statuses Wine's own provider gives for a package, as the module reports them. */
struct RefusalCase {
    jint selector;
    const char *initializeException; /* after nativeInitialize2 */
    const char *stepException;       /* after the first nativeGetSecurityToken, if reached */
    const char *cleanupException;    /* after nativeCleanup */
};

bool CheckRefusal(const RefusalCase &c, std::string *why)
{
    Session session;
    if (!OpenSession(&session, why)) {
        return false;
    }
    jlong handle = session.module.nativeCreate(session.env, nullptr);
    bool ok = ExpectPending(&session, "nativeCreate", "", why);
    if (ok) {
        session.module.nativeInitialize2(session.env, nullptr, handle,
                                         NewString(&session, L"HTTP/localhost"), c.selector);
        ok = ExpectPending(&session, "nativeInitialize2", c.initializeException, why);
    }
    if (ok && c.stepException != nullptr) {
        jbyteArray token = session.module.nativeGetSecurityToken(session.env, nullptr, handle,
                                                                 nullptr);
        ok = ExpectPending(&session, "nativeGetSecurityToken", c.stepException, why);
        if (ok && token != nullptr) {
            *why = "a token came with the failure";
            ok = false;
        }
    }
    if (handle != 0) {
        session.module.nativeCleanup(session.env, nullptr, handle);
        ok = ExpectPending(&session, "nativeCleanup", c.cleanupException, why) && ok;
    }
    return CloseSession(&session, why) && ok;
}

/* Wine 8's Kerberos refuses the empty principal that Windows reads as the current logon. */
bool CheckKerberosEmptyPrincipal(std::string *why)
{
    return CheckRefusal(RefusalCase{3, "java/lang/Exception: AcquireCredentialsHandle, 0x80090304",
                                    nullptr,
                                    "java/lang/Exception: DeleteSecurityContext, 0x80090301"},
                        why);
}

/* Wine's Negotiate takes the empty principal, then fails the first step without a ticket. */
bool CheckNegotiateEmptyPrincipal(std::string *why)
{
    return CheckRefusal(RefusalCase{1, "",
                                    "java/lang/Exception: InitializeSecurityContext, 0x8009030e",
                                    "java/lang/Exception: DeleteSecurityContext, 0x80090301"},
                        why);
}

/* ------------------------------------------------------------------------------------------
 * Stand-in providers under the real loader
 * ------------------------------------------------------------------------------------------ */

/* A selector, with a service name or a null one, and the exception it must leave. */
struct SelectorCase {
    jint selector; /* 0: nativeInitialize */
    bool nullName;
    std::string exception;
    std::string cleanupException; /* "" for none */
};

bool DriveSelectors(Session *session, const std::vector<SelectorCase> &cases, std::string *why)
{
    for (const SelectorCase &c : cases) {
        jlong handle = session->module.nativeCreate(session->env, nullptr);
        if (!ExpectPending(session, "nativeCreate", "", why)) {
            return false;
        }
        jstring name = c.nullName ? nullptr : NewString(session, L"HTTP/localhost");
        if (c.selector == 0) {
            session->module.nativeInitialize(session->env, nullptr, handle, name);
        } else {
            session->module.nativeInitialize2(session->env, nullptr, handle, name, c.selector);
        }
        std::string step = "selector " + std::to_string(c.selector) + (c.nullName ? " null" : "");
        bool ok = ExpectPending(session, step.c_str(), c.exception, why);
        session->module.nativeCleanup(session->env, nullptr, handle);
        ok = ExpectPending(session, "nativeCleanup", c.cleanupException, why) && ok;
        if (!ok) {
            return false;
        }
    }
    return true;
}

std::string Refusal(unsigned long status)
{
    return "java/lang/Exception: AcquireCredentialsHandle, " + Hex(status);
}

std::string AcquireLine(const char *package)
{
    return std::string("acquire ") + package + " principal=[] use=2 1";
}

bool CheckStandInBound(std::string *why)
{
    size_t before = ReadRecord().size();
    Session session;
    if (!OpenSession(&session, why)) {
        return false;
    }
    bool ok = ExpectRecord("load", before, {"attach secur32.dll 1"}, why);
    before = ReadRecord().size();
    ok = ok && DriveSelectors(&session,
                              {{0, false, Refusal(0x8009f011), ""},
                               {1, false, Refusal(0x8009f011), ""},
                               {2, false, Refusal(0x8009f012), ""},
                               {3, false, Refusal(0x8009f013), ""},
                               {7, false, Refusal(0x8009f011), ""}},
                              why);
    ok = ok && ExpectRecord("initialize", before,
                            {AcquireLine("Negotiate"), AcquireLine("Negotiate"),
                             AcquireLine("NTLM"), AcquireLine("KERBEROS"),
                             AcquireLine("Negotiate")},
                            why);
    before = ReadRecord().size();
    ok = CloseSession(&session, why) && ok;
    return ExpectRecord("unload", before, {"detach secur32.dll 1"}, why) && ok;
}

/* A library without one of the nine entries is given back at once; the module stays loaded
 * and says the package is not found. */
bool CheckStandInRefused(int variant, std::string *why)
{
    size_t before = ReadRecord().size();
    Session session;
    if (!OpenSession(&session, why)) {
        return false;
    }
    std::string suffix = " secur32.dll " + std::to_string(variant);
    bool ok = ExpectRecord("load", before, {"attach" + suffix, "detach" + suffix}, why);
    before = ReadRecord().size();
    ok = ok && DriveSelectors(&session, {{2, false, Refusal(0x80090305), ""}}, why);
    ok = CloseSession(&session, why) && ok;
    return ExpectRecord("initialize and unload", before, {}, why) && ok;
}

bool CheckStandInWithoutAccept(std::string *why)
{
    return CheckStandInRefused(2, why);
}

bool CheckStandInWithoutQueryCredentials(std::string *why)
{
    return CheckStandInRefused(3, why);
}

/* Wine set to NT 4.0: security.dll is bound, every selector asks for NTLM, and the service
 * name is not read (a null one is accepted). */
bool CheckLegacyNt40(std::string *why)
{
    size_t before = ReadRecord().size();
    Session session;
    if (!OpenSession(&session, why)) {
        return false;
    }
    bool ok = ExpectRecord("load", before, {"attach security.dll 1"}, why);
    before = ReadRecord().size();
    std::string ntlm = Refusal(0x8009f012);
    ok = ok && DriveSelectors(&session,
                              {{0, false, ntlm, ""},
                               {1, false, ntlm, ""},
                               {2, false, ntlm, ""},
                               {3, false, ntlm, ""},
                               {3, true, ntlm, ""}},
                              why);
    ok = ok && ExpectRecord("initialize", before, std::vector<std::string>(5, AcquireLine("NTLM")),
                            why);
    for (const std::string &call : session.jvm->calls) {
        if (ok && (call == "GetStringChars" || call == "GetStringLength")) {
            *why = "the service name was read: " + call;
            ok = false;
        }
    }
    before = ReadRecord().size();
    ok = CloseSession(&session, why) && ok;
    return ExpectRecord("unload", before, {"detach security.dll 1"}, why) && ok;
}

/* Wine set to Windows 98 (platform 1): secur32.dll, with the packages by selector. */
bool CheckWin98Secur32(std::string *why)
{
    size_t before = ReadRecord().size();
    Session session;
    if (!OpenSession(&session, why)) {
        return false;
    }
    bool ok = ExpectRecord("load", before, {"attach secur32.dll 1"}, why);
    const std::string noName = "java/lang/NullPointerException: servicePrincipalName";
    ok = ok && DriveSelectors(&session,
                              {{2, false, Refusal(0x8009f012), ""},
                               {3, false, Refusal(0x8009f013), ""},
                               {3, true, noName, ""}},
                              why);
    before = ReadRecord().size();
    ok = CloseSession(&session, why) && ok;
    return ExpectRecord("unload", before, {"detach secur32.dll 1"}, why) && ok;
}

/* Stand-ins planted beside this program and in the current directory, with Wine told to
 * prefer a native secur32 wherever the search finds one: the module still binds Wine's own
 * provider from the system directory (NTLM credentials and the Kerberos refusal show it), and
 * no stand-in loads. A cleanup without a context gets Wine's refusal of the empty handle. */
bool CheckPlantedCopiesIgnored(std::string *why)
{
    size_t before = ReadRecord().size();
    Session session;
    if (!OpenSession(&session, why)) {
        return false;
    }
    const std::string emptyContext = "java/lang/Exception: DeleteSecurityContext, 0x80090301";
    bool ok = DriveSelectors(
        &session,
        {{2, false, "", emptyContext},
         {3, false, "java/lang/Exception: AcquireCredentialsHandle, 0x80090304", emptyContext}},
        why);
    ok = CloseSession(&session, why) && ok;
    return ExpectRecord("whole run", before, {}, why) && ok;
}

/* ------------------------------------------------------------------------------------------
 * Command line
 * ------------------------------------------------------------------------------------------ */

struct Check {
    const char *name;
    bool (*run)(std::string *why);
};

const Check CHECKS[] = {
    {"exports-decorated-only", CheckExportsDecoratedOnly},
    {"version-comments", CheckVersionComments},
    {"ntlm-current-logon", CheckNtlmCurrentLogon},
    {"ntlm-provider-allocated-tokens", CheckNtlmProviderAllocatedTokens},
    {"ntlm-restart-on-one-record", CheckNtlmRestartOnOneRecord},
    {"ntlm-damaged-response-denied", CheckNtlmDamagedResponseDenied},
    {"ntlm-postgres-login", CheckNtlmPostgresLogin},
    {"kerberos-empty-principal-refused", CheckKerberosEmptyPrincipal},
    {"negotiate-first-step-refused", CheckNegotiateEmptyPrincipal},
    {"stand-in-complete-bound", CheckStandInBound},
    {"stand-in-without-accept-refused", CheckStandInWithoutAccept},
    {"stand-in-without-query-credentials-refused", CheckStandInWithoutQueryCredentials},
    {"nt40-binds-security-dll-ntlm-only", CheckLegacyNt40},
    {"win98-binds-secur32", CheckWin98Secur32},
    {"planted-copies-not-loaded", CheckPlantedCopiesIgnored},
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
