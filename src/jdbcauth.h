/*
 * The native security module of the Java driver's Type 2 OS Authentication: the types the
 * module's files share, and the routines that one layer offers the next (the provider binding
 * to everyone, the Java exceptions and the record's release routines to the native methods).
 * Nothing here is for the test bed: tests reach the module through its six exports, the loader
 * and the provider.
 */
#ifndef JDBCAUTH_H
#define JDBCAUTH_H

#if defined(_WIN32)
#ifndef SECURITY_WIN32
#define SECURITY_WIN32
#endif
#include <windows.h>
#include <sspi.h>
#define WIDE_TEXT(s) L##s
#else
#include <windows.h>
#include <sspi.h>
#define WIDE_TEXT(s) u##s
#endif

#include <jni.h>
#include <stdint.h>

/* The release and its date come from the build: the project version and the source date. */
#if !defined(JDBCAUTH_REVISION) || !defined(JDBCAUTH_DATE)
#error "the build defines JDBCAUTH_REVISION and JDBCAUTH_DATE"
#endif

/* Places a file's identification string in the module's data, where no code reads it. */
#define MODULE_IDENTIFICATION(fileName)                                                          \
    static const char moduleIdentification[] __attribute__((used)) =                           \
        "@(#)" fileName "      $Revision: " JDBCAUTH_REVISION " $      $Date: " JDBCAUTH_DATE " $"

/* The per-authentication record that a Java handle names. */
struct NativeSecurityContext {
    SEC_WCHAR *servicePrincipalName; /* owned copy, or null */
    CredHandle *credentialHandle;    /* separately allocated block */
    CtxtHandle *contextHandle;       /* separately allocated block */
    ULONG contextAttributes;         /* written by the provider at each token step */
};

/* The provider entry points, in the order in which they are looked up. */
struct SecurityProviderEntries {
    ACCEPT_SECURITY_CONTEXT_FN AcceptSecurityContext;
    ACQUIRE_CREDENTIALS_HANDLE_FN_W AcquireCredentialsHandleW;
    DELETE_SECURITY_CONTEXT_FN DeleteSecurityContext;
    FREE_CONTEXT_BUFFER_FN FreeContextBuffer;
    FREE_CREDENTIALS_HANDLE_FN FreeCredentialsHandle;
    INITIALIZE_SECURITY_CONTEXT_FN_W InitializeSecurityContextW;
    QUERY_SECURITY_PACKAGE_INFO_FN_W QuerySecurityPackageInfoW;
    QUERY_CONTEXT_ATTRIBUTES_FN_W QueryContextAttributesW;
    QUERY_CREDENTIALS_ATTRIBUTES_FN_W QueryCredentialsAttributesW;
};

/* Sizes of the token step's output area. */
enum {
    TOKEN_AREA_SIZE = 12288,       /* on the stack, for every step */
    LARGE_TOKEN_AREA_SIZE = 65535  /* on the heap, for a first step that did not fit */
};

/* Default requirements of nativeGetSecurityToken: delegate, mutual auth, replay and sequence
 * detection, confidentiality, connection. */
#define DEFAULT_CONTEXT_REQUIREMENTS 0x81F

/* The status an acquisition or a token step reports when the provider entry it needs is not
 * bound. A release without a binding reports nothing: there is no provider to give back to. */
#define PROVIDER_NOT_BOUND SEC_E_SECPKG_NOT_FOUND

/* ---- The load and unload notification (dllmain.cpp) ----------------------------------------
 * Binds the provider at load; at unload releases it and the live-record set's free storage. */
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);

/* ---- The provider binding (jdbcauth.cpp) ---------------------------------------------------
 * Made by the load notification, undone by the unload notification, read by everything else.
 * Each accessor gives the bound entry, or null when the binding is absent. */
void BindSecurityProvider(void);
void ReleaseSecurityProvider(void);
ACQUIRE_CREDENTIALS_HANDLE_FN_W BoundAcquireCredentialsHandle(void);
INITIALIZE_SECURITY_CONTEXT_FN_W BoundInitializeSecurityContext(void);
DELETE_SECURITY_CONTEXT_FN BoundDeleteSecurityContext(void);
FREE_CREDENTIALS_HANDLE_FN BoundFreeCredentialsHandle(void);
FREE_CONTEXT_BUFFER_FN BoundFreeContextBuffer(void);
/* True when the binding chose the Windows NT 4.0 provider, which speaks NTLM only. */
bool IsLegacyProvider(void);

/* ---- Java exceptions (javaexceptions.cpp) --------------------------------------------------
 * Each raises one exception and nothing else; the caller returns at once. */
void RaiseOutOfMemory(JNIEnv *env, const char *routine);
/* A host service gave no result: its own pending exception, if it left one, stands. */
void RaiseHostFailure(JNIEnv *env, const char *routine);
void RaiseProviderFailure(JNIEnv *env, const char *operation, SECURITY_STATUS status);
void RaiseInvalidHandle(JNIEnv *env, const char *routine);
void RaiseHandleInUse(JNIEnv *env, const char *routine);
void RaiseNullArgument(JNIEnv *env, const char *argument);

/* ---- The record behind a handle (contextrecord.cpp) -----------------------------------------
 * A call works on a record only while it holds the record's claim. The live-record set
 * (liverecords.h) holds each record in a live record of its own. */
struct LiveRecord;

/* A claim on the record a handle names, for one call; given back on every way out of it. */
struct RecordClaim {
    LiveRecord *live;              /* the live record that holds the record; null: no claim */
    NativeSecurityContext *record; /* the claimed record */
    ~RecordClaim();
};

/* Claims the record the handle names for this call; false, with IllegalStateException
 * "<routine>: invalid handle" or "<routine>: handle in use" raised, when it cannot. */
bool ClaimRecordOrRaise(JNIEnv *env, jlong handle, const char *routine, RecordClaim *claim);

/* The record's provider resources. A block that holds no handle of the provider's is left
 * alone and gives SEC_E_OK, and so does an absent binding: nothing is left to give back to.
 * Otherwise the release calls the provider, clears the block once the provider has let go of
 * it, and gives the provider's status. */
bool IsHandleBlockSet(const SecHandle *block);
SECURITY_STATUS DeleteRecordContext(NativeSecurityContext *record);
SECURITY_STATUS FreeRecordCredentials(NativeSecurityContext *record);

/* ---- The routines the native methods share -------------------------------------------------- */
jlong CreateContextRecord(JNIEnv *env);
void CleanupContextRecord(JNIEnv *env, jlong handle);
void InitializeCredentials(JNIEnv *env, jclass receiver, jlong handle, jstring servicePrincipalName,
                           jint packageSelector);
SEC_WCHAR *CopyServicePrincipalName(JNIEnv *env, jstring servicePrincipalName);
jbyteArray NextSecurityToken(JNIEnv *env, jclass receiver, jlong handle, jbyteArray inputToken,
                             ULONG contextRequirements);

#endif
