/*
 * The native security module of the Java driver's Type 2 OS Authentication: the provider
 * binding made at load time, the per-authentication record, and the routines that the six
 * native methods share.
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

#if !defined(UINTPTR_MAX)
#error "UINTPTR_MAX decides the handle rule"
#endif

/* Places a file's identification string in the module's data, where no code reads it. */
#define MODULE_IDENTIFICATION(text) \
    static const char moduleIdentification[] __attribute__((used)) = text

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

/* Process-wide provider binding: written only by the load and unload notifications. */
extern SecurityProviderEntries SecurityProviderTable;
extern HMODULE providerLibrary;
extern LONG legacyProvider;

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);
void BindSecurityProvider(void);
void ReleaseSecurityProvider(void);

void InitializeCredentials(JNIEnv *env, jclass receiver, jlong handle, jstring servicePrincipalName,
                           jint packageSelector);
SEC_WCHAR *CopyServicePrincipalName(JNIEnv *env, jstring servicePrincipalName);
jbyteArray NextSecurityToken(JNIEnv *env, jclass receiver, jlong handle, jbyteArray inputToken,
                             ULONG contextRequirements);

#endif
