/*
 * The secur32 provider for Linux: the SSPI client entry points over MIT GSSAPI. This header
 * holds what the provider's files share; only the nine entry points leave the library.
 */
#ifndef TQ_PROVIDER_GSSAPI_PROVIDER_H
#define TQ_PROVIDER_GSSAPI_PROVIDER_H

#include <sspi.h>

#include <gssapi/gssapi.h>

#include <time.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <new>

#define PROVIDER_EXPORT extern "C" __attribute__((visibility("default")))

/* Status values the SDK has and the shared sspi.h may lack. */
#ifndef SEC_E_MUTUAL_AUTH_FAILED
#define SEC_E_MUTUAL_AUTH_FAILED ((SECURITY_STATUS)0x80090363)
#endif
#ifndef SECBUFFER_ATTRMASK
#define SECBUFFER_ATTRMASK 0xF0000000
#endif

/* ------------------------------------------------------------------------------------------
 * Packages (packagetable.cpp)
 * ------------------------------------------------------------------------------------------ */

enum PackageId { PackageKerberos, PackageNegotiate, PackageNtlm };

struct PackageEntry {
    PackageId id;
    const SEC_WCHAR *name;   /* the canonical spelling */
    const char *traceName;   /* the same, for the trace */
    const SEC_WCHAR *comment;
    gss_OID mech;
    const char *mechanismName; /* "krb5", "spnego", "ntlmssp", for the trace */
    ULONG capabilities;
    WORD rpcId;
    ULONG maxToken;
};

/* The package of that name (compared without regard to ASCII case), or null. */
const PackageEntry *FindPackage(const SEC_WCHAR *name);

/* The package whose mechanism has that object identifier, or null. */
const PackageEntry *FindPackageOfMechanism(gss_const_OID mech);

/* Whether the GSSAPI library offers the package's mechanism on this machine. */
bool IsPackageInstalled(const PackageEntry *package);

/* ------------------------------------------------------------------------------------------
 * Provider objects and the registry of live handles (handleregistry.cpp)
 * ------------------------------------------------------------------------------------------ */

struct LogonCredential;
struct TargetNameKeep;

struct ProviderCredential {
    const PackageEntry *package = nullptr;
    gss_cred_id_t credential = GSS_C_NO_CREDENTIAL;
    LogonCredential *logon = nullptr; /* what the credential is borrowed from, or null: it is
                                       * the handle's own */
    TargetNameKeep *names = nullptr;  /* the targets' mechanism names: the logon credential's,
                                       * or owned when there is none; null when memory ran out */
};

struct ProviderContext {
    std::mutex lock; /* one step at a time on one context */
    const PackageEntry *package = nullptr;
    std::shared_ptr<ProviderCredential> credential; /* kept alive while the context is */
    gss_ctx_id_t context = GSS_C_NO_CONTEXT;
    gss_name_t target = GSS_C_NO_NAME; /* the mechanism name, made once; every step passes it
                                        * again */
    gss_name_t plainTarget = GSS_C_NO_NAME; /* with Negotiate's krb5 form of the name: the
                                             * plain one, for a fallback to another mechanism */
    bool plainInUse = false; /* the steps pass plainTarget */
    bool answered = false;   /* a continuing step has run: the server's first answer is read */
    TargetNameKeep *targetKeep = nullptr; /* where the names are borrowed from, or null: the
                                           * context's own */
    bool established = false; /* the last step completed the handshake */
    bool failed = false;      /* a continuation step failed: only DeleteSecurityContext is left */
};

/* The one way to make a provider object: a new one with its fields at their defaults, owned by
 * a shared pointer whose deleter is destroy (DestroyCredential, DestroyContext); null when
 * memory runs out. The caller fills the fields once it holds the pointer. */
template <typename Object>
std::shared_ptr<Object> MakeProviderObject(void (*destroy)(Object *))
{
    Object *object = new (std::nothrow) Object;
    if (object == nullptr) {
        return nullptr;
    }
    try {
        return std::shared_ptr<Object>(object, destroy);
    } catch (const std::bad_alloc &) {
        return nullptr; /* destroy has run on the empty object */
    }
}

/* Each returns false when memory runs out; the handle block is written only on success. */
bool RegisterCredential(const std::shared_ptr<ProviderCredential> &credential, SecHandle *handle);
bool RegisterContext(const std::shared_ptr<ProviderContext> &context, SecHandle *handle);

/* The live object the block names, or null for a null, zero, stale or foreign block. */
std::shared_ptr<ProviderCredential> FindCredential(const SecHandle *handle);
std::shared_ptr<ProviderContext> FindContext(const SecHandle *handle);

/* Takes the object out of the registry; null when the block names no live object. */
std::shared_ptr<ProviderCredential> RemoveCredential(const SecHandle *handle);
std::shared_ptr<ProviderContext> RemoveContext(const SecHandle *handle);

/* Buffers handed to the caller, released by FreeContextBuffer; null when memory runs out. */
void *AllocateContextBuffer(size_t size);
/* False when the address is not a live buffer of the provider's; the memory is cleared first. */
bool ReleaseContextBuffer(void *buffer);

/* Deleters of the objects, run when the last reference goes. */
void DestroyCredential(ProviderCredential *credential);
void DestroyContext(ProviderContext *context);

/* ------------------------------------------------------------------------------------------
 * The clocks of kept state (providerclock.cpp)
 * ------------------------------------------------------------------------------------------ */

/* Kept credentials and kept target names live at most this long, whatever else holds. */
const std::chrono::seconds keptStateMaximumAge(300);

time_t ProviderWallClock();
std::chrono::steady_clock::time_point ProviderMonotonicClock();
/* Moves both clocks forward (tests only). */
void MoveProviderClocks(std::chrono::seconds by);

/* ------------------------------------------------------------------------------------------
 * The current logon's default credentials, kept between handles (logoncredentials.cpp)
 * ------------------------------------------------------------------------------------------ */

/* The package's default outbound credentials: a kept credential whose sources are unchanged, or
 * one newly acquired. *logon receives what the credential is borrowed from, to be given back
 * with ReturnLogonCredential when the handle and its contexts are gone. */
SECURITY_STATUS AcquireLogonCredential(const PackageEntry *package, gss_cred_id_t *credential,
                                       OM_uint32 *lifetime, LogonCredential **logon);
void ReturnLogonCredential(LogonCredential *logon);
/* Whether the credential stays in the keep for later handles (tests read it). */
bool IsLogonCredentialKept(const LogonCredential *logon);
/* The target names kept with the credential, for the contexts of every handle that borrows it;
 * released with the credential. Null when memory ran out. */
TargetNameKeep *LogonTargetNames(const LogonCredential *logon);

/* ------------------------------------------------------------------------------------------
 * Names (targetname.cpp)
 * ------------------------------------------------------------------------------------------ */

/* The GSS name of a Windows SPN (service/host[:port][/extra][@REALM]) for the package. */
SECURITY_STATUS ImportTargetName(const SEC_WCHAR *target, const PackageEntry *package,
                                 gss_name_t *name);

/* Turns the name into the package's mechanism name once, so that no step of the context imports
 * it again (for krb5 each import makes a krb5 context). A name the mechanism refuses stays as it
 * is (false): the first step then reports the failure as it always did. */
bool CanonicalizeTargetName(const PackageEntry *package, gss_name_t *name);

/* For Negotiate, the name SPNEGO passes through to krb5 unchanged (targetname.cpp says why),
 * made from the imported plain name, which stays the caller's; false where there is none: another
 * package, dns_canonicalize_hostname = fallback, or a name krb5 refuses. */
bool MakeSpnegoKerberosName(const PackageEntry *package, gss_name_t plain, gss_name_t *name);

/* ------------------------------------------------------------------------------------------
 * Target names kept with a credential (targetnamekeep.cpp)
 * ------------------------------------------------------------------------------------------ */

/* Null when memory runs out; released with everything it holds, once no context borrows. */
TargetNameKeep *CreateTargetNameKeep();
void ReleaseTargetNameKeep(TargetNameKeep *keep);

/* The canonical name of the target for one context: one the keep holds and no other context
 * has borrowed, or one newly imported and canonicalized, kept when there is room (*kept then
 * true: give it back with ReturnTargetName; otherwise the context owns it, and *plain with it).
 * *plain is the plain name when *name is Negotiate's krb5 form, else GSS_C_NO_NAME. A null keep
 * makes every name anew. */
SECURITY_STATUS BorrowTargetName(TargetNameKeep *keep, const SEC_WCHAR *target,
                                 const PackageEntry *package, gss_name_t *name,
                                 gss_name_t *plain, bool *kept);
void ReturnTargetName(TargetNameKeep *keep, gss_name_t name);
/* Releases a name and its plain one that no keep holds (either may be GSS_C_NO_NAME). */
void ReleaseTargetNames(gss_name_t *name, gss_name_t *plain);

/* How many names the keep's contexts imported, and how many it holds (tests read them). */
size_t TargetNamesMade(TargetNameKeep *keep);
size_t TargetNamesKept(TargetNameKeep *keep);

/* ------------------------------------------------------------------------------------------
 * Statuses, flags and times (statusmap.cpp, contextflags.cpp, timestamp.cpp)
 * ------------------------------------------------------------------------------------------ */

SECURITY_STATUS MapGssStatus(OM_uint32 major, OM_uint32 minor, gss_const_OID mech);
/* MapGssStatus for a step of gss_init_sec_context, which also reads the server's token (null on
 * a first step): a failure on SPNEGO's reject reply is a denied logon. */
SECURITY_STATUS MapStepStatus(OM_uint32 major, OM_uint32 minor, gss_const_OID mech,
                              const gss_buffer_desc *input);
bool IsSpnegoRejectToken(const void *token, size_t length);
/* Whether a negTokenResp names a mechanism (supportedMech) that is not krb5. */
bool SpnegoReplyPicksOtherThanKerberos(const void *token, size_t length);

/* The two tables MapGssStatus reads: minor codes first, then the routine error of the major
 * code. Each row carries the code's name as docs/provider-status-table.md writes it. */
struct StatusMapping {
    const char *name;
    int64_t code;
    SECURITY_STATUS status;
};
const StatusMapping *MinorStatusMappings(size_t *count);
const StatusMapping *RoutineErrorMappings(size_t *count);

OM_uint32 MapRequirementFlags(ULONG requirements);
ULONG MapReturnedFlags(OM_uint32 gssFlags, ULONG requirements);

/* A GSS lifetime in seconds as the FILETIME-form expiry SSPI reports. */
void SetExpiry(PTimeStamp expiry, OM_uint32 lifetime);

/* ------------------------------------------------------------------------------------------
 * Buffer descriptors (tokenbuffers.cpp)
 * ------------------------------------------------------------------------------------------ */

/* The token buffer of an input descriptor; SEC_E_OK with a null result for a null descriptor. */
SECURITY_STATUS FindInputToken(PSecBufferDesc descriptor, SecBuffer **token);
/* The token buffer of an output descriptor, which must exist. */
SECURITY_STATUS FindOutputToken(PSecBufferDesc descriptor, bool allocate, SecBuffer **token);
/* Puts a GSS token into the output buffer (allocating it when asked). */
SECURITY_STATUS StoreOutputToken(const gss_buffer_desc *gssToken, bool allocate, SecBuffer *token);
/* Clears and releases a GSS output token. */
void DiscardGssToken(gss_buffer_desc *gssToken);

#endif
