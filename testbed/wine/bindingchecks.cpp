/* The provider binding under the real loader, with the fake provider DLL fakesecur32. */
#include "hostsession.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

/* ------------------------------------------------------------------------------------------
 * fakesecur32 under the real loader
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

bool CheckFakeBound(std::string *why)
{
    size_t before = ReadRecord().size();
    bool ok = WithSession(why, [&](Session &session) {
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
        return ok;
    });
    return ExpectRecord("unload", before, {"detach secur32.dll 1"}, why) && ok;
}

/* A library without one of the nine entries is given back at once; the module stays loaded
 * and says the package is not found. */
bool CheckFakeRefused(int variant, std::string *why)
{
    size_t before = ReadRecord().size();
    bool ok = WithSession(why, [&](Session &session) {
        std::string suffix = " secur32.dll " + std::to_string(variant);
        bool ok = ExpectRecord("load", before, {"attach" + suffix, "detach" + suffix}, why);
        before = ReadRecord().size();
        return ok && DriveSelectors(&session, {{2, false, Refusal(0x80090305), ""}}, why);
    });
    return ExpectRecord("initialize and unload", before, {}, why) && ok;
}

bool CheckFakeWithoutAccept(std::string *why)
{
    return CheckFakeRefused(2, why);
}

bool CheckFakeWithoutQueryCredentials(std::string *why)
{
    return CheckFakeRefused(3, why);
}

/* Wine set to NT 4.0: security.dll is bound, every selector asks for NTLM, and the service
 * name is not read (a null one is accepted). */
bool CheckLegacyNt40(std::string *why)
{
    size_t before = ReadRecord().size();
    bool ok = WithSession(why, [&](Session &session) {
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
        ok = ok && ExpectRecord("initialize", before,
                                std::vector<std::string>(5, AcquireLine("NTLM")), why);
        for (const std::string &call : session.jvm->calls) {
            if (ok && (call == "GetStringChars" || call == "GetStringLength")) {
                *why = "the service name was read: " + call;
                ok = false;
            }
        }
        before = ReadRecord().size();
        return ok;
    });
    return ExpectRecord("unload", before, {"detach security.dll 1"}, why) && ok;
}

/* Wine set to Windows 98 (platform 1): secur32.dll, with the packages by selector. */
bool CheckWin98Secur32(std::string *why)
{
    size_t before = ReadRecord().size();
    bool ok = WithSession(why, [&](Session &session) {
        bool ok = ExpectRecord("load", before, {"attach secur32.dll 1"}, why);
        const std::string noName = "java/lang/NullPointerException: servicePrincipalName";
        ok = ok && DriveSelectors(&session,
                                  {{2, false, Refusal(0x8009f012), ""},
                                   {3, false, Refusal(0x8009f013), ""},
                                   {3, true, noName, ""}},
                                  why);
        before = ReadRecord().size();
        return ok;
    });
    return ExpectRecord("unload", before, {"detach secur32.dll 1"}, why) && ok;
}

/* Copies of fakesecur32 planted beside this program and in the current directory, with Wine told to
 * prefer a native secur32 wherever the search finds one: the module still binds Wine's own
 * provider from the system directory (NTLM credentials and the Kerberos refusal show it), and
 * no fake loads. A cleanup without a context asks Wine for nothing and raises nothing. */
bool CheckPlantedCopiesIgnored(std::string *why)
{
    size_t before = ReadRecord().size();
    bool ok = WithSession(why, [&](Session &session) {
        return DriveSelectors(
            &session,
            {{2, false, "", ""}, {3, false, "java/lang/Exception: AcquireCredentialsHandle, 0x80090304", ""}},
            why);
    });
    return ExpectRecord("whole run", before, {}, why) && ok;
}
