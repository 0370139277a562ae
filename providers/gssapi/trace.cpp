/*
 * The provider's trace: the setting read once when the library loads, one line per event in the
 * form traceline.h writes, status names, and GSSAPI's own texts for a failure.
 */
#include "trace.h"
#include "packagetable.h"
#include "sspiextras.h"
#include "wideutf8.h"

#include <traceline.h>

#include <stdlib.h>
#include <string.h>

// Formats provider events and hands each line to one shared descriptor. StartProviderTrace sets
// that descriptor and the flag together, first at load and again whenever it is called; call sites
// test the flag, ProviderTrace the descriptor. The naming helpers return either a constant text or
// the caller's buffer, so the returned pointer is what must be printed, not the buffer.
// TraceGssStatus combines them into a single line for a failed GSS call.
bool providerTraceEnabled = false;
static int traceDescriptor = -1;

void StartProviderTrace(const char *setting)
{
    int old = traceDescriptor;
    providerTraceEnabled = false;
    traceDescriptor = OpenTraceSetting(setting);
    providerTraceEnabled = traceDescriptor >= 0;
    // Descriptors 0 to 2 belong to the whole process and stay open. The comparison keeps a
    // descriptor that the new setting yielded again from being closed while in use.
    if (old > STDERR_FILENO && old != traceDescriptor) {
        close(old);
    }
}

// Runs as the library loads. In a process with AT_SECURE set, secure_getenv returns null, which
// leaves the trace off.
__attribute__((constructor)) static void StartTraceAtLoad(void)
{
    StartProviderTrace(secure_getenv("TQJDBCAUTH_TRACE"));
}

void ProviderTrace(const char *format, ...)
{
    // Direct callers such as TraceGssStatus do not pass through the macro's flag test, so the
    // descriptor is checked here too.
    if (traceDescriptor < 0) {
        return;
    }
    va_list arguments;
    va_start(arguments, format);
    WriteTraceLineV(traceDescriptor, "provider", format, arguments);
    va_end(arguments);
}

const char *StatusName(SECURITY_STATUS status)
{
// The # operator turns the constant's own spelling into the text, so the two cannot drift apart.
// Each name added needs a value that no other case has, or the switch does not compile.
#define STATUS_NAME(name)                                                                         \
    case name:                                                                                    \
        return #name
    switch (status) {
        STATUS_NAME(SEC_E_OK);
        STATUS_NAME(SEC_I_CONTINUE_NEEDED);
        STATUS_NAME(SEC_I_COMPLETE_NEEDED);
        STATUS_NAME(SEC_I_COMPLETE_AND_CONTINUE);
        STATUS_NAME(SEC_E_INSUFFICIENT_MEMORY);
        STATUS_NAME(SEC_E_INVALID_HANDLE);
        STATUS_NAME(SEC_E_UNSUPPORTED_FUNCTION);
        STATUS_NAME(SEC_E_TARGET_UNKNOWN);
        STATUS_NAME(SEC_E_INTERNAL_ERROR);
        STATUS_NAME(SEC_E_SECPKG_NOT_FOUND);
        STATUS_NAME(SEC_E_NOT_OWNER);
        STATUS_NAME(SEC_E_INVALID_TOKEN);
        STATUS_NAME(SEC_E_QOP_NOT_SUPPORTED);
        STATUS_NAME(SEC_E_LOGON_DENIED);
        STATUS_NAME(SEC_E_UNKNOWN_CREDENTIALS);
        STATUS_NAME(SEC_E_NO_CREDENTIALS);
        STATUS_NAME(SEC_E_MESSAGE_ALTERED);
        STATUS_NAME(SEC_E_OUT_OF_SEQUENCE);
        STATUS_NAME(SEC_E_NO_AUTHENTICATING_AUTHORITY);
        STATUS_NAME(SEC_E_BAD_PKGID);
        STATUS_NAME(SEC_E_CONTEXT_EXPIRED);
        STATUS_NAME(SEC_E_INCOMPLETE_MESSAGE);
        STATUS_NAME(SEC_E_BUFFER_TOO_SMALL);
        STATUS_NAME(SEC_E_WRONG_PRINCIPAL);
        STATUS_NAME(SEC_E_TIME_SKEW);
        STATUS_NAME(SEC_E_ALGORITHM_MISMATCH);
        STATUS_NAME(SEC_E_KDC_UNKNOWN_ETYPE);
        STATUS_NAME(SEC_E_DELEGATION_POLICY);
        STATUS_NAME(SEC_E_INVALID_PARAMETER);
        STATUS_NAME(SEC_E_MUTUAL_AUTH_FAILED);
    default:
        return "unknown status";
    }
#undef STATUS_NAME
}

const char *MechanismName(gss_const_OID mech, char *buffer, size_t size)
{
    // An OID of zero length counts as no mechanism, just as a null one does.
    if (mech == GSS_C_NO_OID || mech->length == 0) {
        return "none";
    }
    // Mechanisms in the package table get their short names without a GSS call; only others are
    // written in dotted form into the buffer.
    const PackageEntry *package = FindPackageOfMechanism(mech);
    if (package != nullptr) {
        return package->mechanismName;
    }
    OM_uint32 minor = 0;
    gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
    if (GSS_ERROR(gss_oid_to_str(&minor, (gss_OID)mech, &text))) {
        return "another mechanism";
    }
    snprintf(buffer, size, "%.*s", (int)text.length, (const char *)text.value);
    gss_release_buffer(&minor, &text);
    return buffer;
}

/* Every text gss_display_status has for the code, joined by "; ". */
static void DisplayStatus(OM_uint32 code, int type, gss_const_OID mech, char *buffer, size_t size)
{
    // Leaves an empty string, not stale bytes, if the first lookup fails and no fallback text is
    // found.
    buffer[0] = 0;
    size_t used = 0;
    OM_uint32 context = 0;
    // One code can have several texts: gss_display_status keeps its place in context and sets it
    // to zero after the last one.
    do {
        OM_uint32 minor = 0;
        gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
        if (GSS_ERROR(gss_display_status(&minor, code, type, (gss_OID)mech, &context, &text))) {
            // The retry happens only when no text has been written yet, so it may start the buffer
            // afresh. It passes GSS_C_NO_OID, which fails this same test, so the recursion goes
            // one level deep at most.
            if (used == 0 && mech != GSS_C_NO_OID) {
                /* A code the named mechanism passed through from another: the library's own
                 * table may still know it. */
                DisplayStatus(code, type, GSS_C_NO_OID, buffer, size);
            }
            return;
        }
        int written = snprintf(buffer + used, size - used, "%s%.*s", used == 0 ? "" : "; ",
                               (int)text.length, (const char *)text.value);
        gss_release_buffer(&minor, &text);
        // snprintf returns the length it wanted, so a result that reaches the remaining room means
        // the text was cut. Stopping here keeps size - used above zero: with 256 bytes and 40
        // used, 215 characters fit and 216 end the loop.
        if (written < 0 || (size_t)written >= size - used) {
            return;
        }
        used += (size_t)written;
    } while (context != 0);
}

void TraceGssStatus(OM_uint32 major, OM_uint32 minor, gss_const_OID mech, SECURITY_STATUS status)
{
    char majorText[256];
    char minorText[512];
    char mechBuffer[64];
    // Major codes are defined by GSSAPI itself and need no mechanism, whereas a minor code has
    // meaning only within the mechanism that returned it. Both texts are built even when the trace
    // is off, so testing ProviderTraceOn before the call saves that work.
    DisplayStatus(major, GSS_C_GSS_CODE, GSS_C_NO_OID, majorText, sizeof majorText);
    DisplayStatus(minor, GSS_C_MECH_CODE, mech, minorText, sizeof minorText);
    ProviderTrace("GSS major 0x%08x \"%s\", minor %u \"%s\", mechanism %s -> %s 0x%08x", major,
                  majorText, minor, minorText, MechanismName(mech, mechBuffer, sizeof mechBuffer),
                  StatusName(status), (unsigned)status);
}

const char *WideForTrace(const SEC_WCHAR *wide, char *buffer, size_t size)
{
    if (wide == nullptr) {
        return "(null)";
    }
    char *utf8 = nullptr;
    // A name that fails to convert still yields a printable text, so a trace line never receives a
    // null string from here.
    if (!ConvertWideToUtf8(wide, &utf8)) {
        return "(not convertible)";
    }
    snprintf(buffer, size, "%s", utf8);
    free(utf8);
    return buffer;
}

const char *PackageNameForTrace(const PackageEntry *package)
{
    return package != nullptr ? package->traceName : "(none)";
}
