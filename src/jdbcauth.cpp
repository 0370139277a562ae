/*
 * TQJDBCAuth03: the client side of a Kerberos, NTLM or Negotiate handshake for the Java
 * driver's Type 2 OS Authentication, over the security provider of the system (SSPI).
 *
 * The road of one logon, in the order of this file: the loader's notification binds the
 * provider; nativeCreate makes a record; nativeInitialize(2) copies the service principal name
 * and acquires the current logon's credentials; nativeGetSecurityToken(2) turns each server
 * token into the next client token; nativeCleanup releases it all. Every failure reaches Java
 * as a pending exception; nothing is logged.
 */
#include "jdbcauth.h"

#include "handleregistry.h"
#include "utiltype2securitycontext.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

MODULE_IDENTIFICATION("@(#)jdbcauth.cpp      $Revision: 1.4 $      $Date: 2026/12/18 13:20:00 $");

static_assert(sizeof(SEC_WCHAR) == sizeof(jchar), "Java strings and wide strings share their units");

SecurityProviderEntries SecurityProviderTable;
HMODULE providerLibrary;
LONG legacyProvider;

/* ------------------------------------------------------------------------------------------
 * Provider binding
 * ------------------------------------------------------------------------------------------ */

/* Undoes an incomplete binding on every way out of the lookups. */
struct BindingGuard {
    bool complete;
    ~BindingGuard()
    {
        if (!complete) {
            ReleaseSecurityProvider();
            providerLibrary = nullptr;
        }
    }
};

/* Looks one entry up, stores it, and tells whether it was found. */
template <typename Entry> static bool LookUpEntry(Entry &entry, const char *name)
{
    FARPROC address = GetProcAddress(providerLibrary, name);
    entry = reinterpret_cast<Entry>(reinterpret_cast<void (*)(void)>(address));
    return address != nullptr;
}

/* On Windows the provider is taken from the system directory by full path: a bare name goes
 * through the DLL search order, where a copy planted beside the application or in the current
 * directory would be loaded first. The Linux platform layer resolves bare names beside the
 * module itself. */
static HMODULE LoadProviderLibrary(const WCHAR *name)
{
#if defined(_WIN32)
    WCHAR path[MAX_PATH];
    UINT directoryLength = GetSystemDirectoryW(path, MAX_PATH);
    size_t nameLength = wcslen(name);
    if (directoryLength == 0 || directoryLength >= MAX_PATH ||
        nameLength >= MAX_PATH - directoryLength - 1) {
        return nullptr;
    }
    path[directoryLength] = L'\\';
    memcpy(path + directoryLength + 1, name, (nameLength + 1) * sizeof(WCHAR));
    return LoadLibraryW(path);
#else
    return LoadLibraryW(name);
#endif
}

void BindSecurityProvider(void)
{
    OSVERSIONINFOW version;
    memset(&version, 0, sizeof version);
    version.dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
    if (!GetVersionExW(&version)) {
        return;
    }

    /* Windows NT 4.0 keeps its provider in security.dll; every later system in secur32.dll. */
    if (version.dwPlatformId == VER_PLATFORM_WIN32_NT && version.dwMajorVersion == 4 &&
        version.dwMinorVersion == 0) {
        legacyProvider = 1;
        providerLibrary = LoadProviderLibrary(WIDE_TEXT("security.dll"));
    } else {
        legacyProvider = 0;
        providerLibrary = LoadProviderLibrary(WIDE_TEXT("secur32.dll"));
    }
    if (providerLibrary == nullptr) {
        return;
    }

    /* All or nothing: the first missing entry ends the lookups and undoes the binding. */
    BindingGuard guard = {false};
    SecurityProviderEntries &table = SecurityProviderTable;
    guard.complete = LookUpEntry(table.AcceptSecurityContext, "AcceptSecurityContext") &&
                     LookUpEntry(table.AcquireCredentialsHandleW, "AcquireCredentialsHandleW") &&
                     LookUpEntry(table.DeleteSecurityContext, "DeleteSecurityContext") &&
                     LookUpEntry(table.FreeContextBuffer, "FreeContextBuffer") &&
                     LookUpEntry(table.FreeCredentialsHandle, "FreeCredentialsHandle") &&
                     LookUpEntry(table.InitializeSecurityContextW, "InitializeSecurityContextW") &&
                     LookUpEntry(table.QuerySecurityPackageInfoW, "QuerySecurityPackageInfoW") &&
                     LookUpEntry(table.QueryContextAttributesW, "QueryContextAttributesW") &&
                     LookUpEntry(table.QueryCredentialsAttributesW, "QueryCredentialsAttributesW");
}

void ReleaseSecurityProvider(void)
{
    if (providerLibrary != nullptr) {
        FreeLibrary(providerLibrary);
    }
    memset(&SecurityProviderTable, 0, sizeof SecurityProviderTable);
}

/* An entry is null exactly when the binding is absent. */
static bool IsProviderBound(void)
{
    return SecurityProviderTable.InitializeSecurityContextW != nullptr;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    (void)instance;
    (void)reserved;
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        BindSecurityProvider();
        break;
    case DLL_PROCESS_DETACH:
        ReleaseSecurityProvider();
        ReleaseLiveRecords();
        break;
    default:
        break;
    }
    return TRUE;
}

/* ------------------------------------------------------------------------------------------
 * Failure reporting
 * ------------------------------------------------------------------------------------------ */

static void RaiseJavaException(JNIEnv *env, const char *className, const char *message)
{
    jclass exceptionClass = env->FindClass(className);
    if (exceptionClass == nullptr) {
        return; /* the lookup left its own error pending */
    }
    env->ThrowNew(exceptionClass, message);
}

/* A host service gave no result: its own exception, if it left one, stands. */
static void RaiseHostFailure(JNIEnv *env, const char *routine)
{
    if (env->ExceptionCheck()) {
        return;
    }
    RaiseJavaException(env, "java/lang/OutOfMemoryError", routine);
}

/* "Operation, 0x<status in lower-case hex>"; the longest such message has 37 characters. */
static void RaiseProviderFailure(JNIEnv *env, const char *operation, SECURITY_STATUS status)
{
    char message[48];
    snprintf(message, sizeof message, "%s, 0x%x", operation, (unsigned int)(ULONG)status);
    RaiseJavaException(env, "java/lang/Exception", message);
}

static void RaiseInvalidHandle(JNIEnv *env, const char *operation)
{
    char message[64];
    snprintf(message, sizeof message, "%s: invalid handle", operation);
    RaiseJavaException(env, "java/lang/IllegalStateException", message);
}

/* The live record that the handle names; null, with the exception raised, for any other
 * value. */
static NativeSecurityContext *FindRecordOrRaise(JNIEnv *env, jlong handle, const char *operation)
{
    NativeSecurityContext *record = FindLiveRecord(handle);
    if (record == nullptr) {
        RaiseInvalidHandle(env, operation);
    }
    return record;
}

/* ------------------------------------------------------------------------------------------
 * Context record: creation and cleanup
 * ------------------------------------------------------------------------------------------ */

static bool IsHandleBlockSet(const SecHandle *block)
{
    return block->dwLower != 0 || block->dwUpper != 0;
}

static void ClearHandleBlock(SecHandle *block)
{
    block->dwLower = 0;
    block->dwUpper = 0;
}

static void FreeRecord(NativeSecurityContext *record)
{
    free(record->contextHandle);
    free(record->credentialHandle);
    free(record);
}

extern "C" JNIEXPORT jlong JNICALL
Java_com_tarqo_util_UtilType2SecurityContext_nativeCreate(JNIEnv *env, jclass receiver)
{
    (void)receiver;
    NativeSecurityContext *record = (NativeSecurityContext *)malloc(sizeof(NativeSecurityContext));
    if (record == nullptr) {
        RaiseJavaException(env, "java/lang/OutOfMemoryError", "nativeCreate");
        return 0;
    }
    record->servicePrincipalName = nullptr;
    record->contextAttributes = 0;
    record->contextHandle = nullptr;
    record->credentialHandle = (CredHandle *)malloc(sizeof(CredHandle));
    if (record->credentialHandle != nullptr) {
        ClearHandleBlock(record->credentialHandle);
        record->contextHandle = (CtxtHandle *)malloc(sizeof(CtxtHandle));
    }
    if (record->contextHandle == nullptr) {
        FreeRecord(record);
        RaiseJavaException(env, "java/lang/OutOfMemoryError", "nativeCreate");
        return 0;
    }
    ClearHandleBlock(record->contextHandle);
    if (!AddLiveRecord(record)) {
        FreeRecord(record);
        RaiseJavaException(env, "java/lang/OutOfMemoryError", "nativeCreate");
        return 0;
    }
    return HandleFromRecord(record);
}

extern "C" JNIEXPORT void JNICALL
Java_com_tarqo_util_UtilType2SecurityContext_nativeCleanup(JNIEnv *env, jclass receiver,
                                                           jlong handle)
{
    (void)receiver;
    NativeSecurityContext *record = RemoveLiveRecord(handle);
    if (record == nullptr) {
        RaiseInvalidHandle(env, "nativeCleanup");
        return;
    }
    free(record->servicePrincipalName);

    /* Both releases are made whatever the other returns; the first failure is reported. */
    SECURITY_STATUS deleteStatus = SEC_E_OK;
    SECURITY_STATUS freeStatus = SEC_E_OK;
    if (IsProviderBound()) {
        deleteStatus = SecurityProviderTable.DeleteSecurityContext(record->contextHandle);
        freeStatus = SecurityProviderTable.FreeCredentialsHandle(record->credentialHandle);
    }
    FreeRecord(record);

    if (deleteStatus != SEC_E_OK) {
        RaiseProviderFailure(env, "DeleteSecurityContext", deleteStatus);
    } else if (freeStatus != SEC_E_OK) {
        RaiseProviderFailure(env, "FreeCredentialsHandle", freeStatus);
    }
}

/* ------------------------------------------------------------------------------------------
 * Credential acquisition
 * ------------------------------------------------------------------------------------------ */

/* The principal: the empty string, which names the current logon. */
static SEC_WCHAR currentLogonPrincipal[] = WIDE_TEXT("");
static SEC_WCHAR packageNtlm[] = WIDE_TEXT("NTLM");
static SEC_WCHAR packageKerberos[] = WIDE_TEXT("KERBEROS");
static SEC_WCHAR packageNegotiate[] = WIDE_TEXT("Negotiate");

static SEC_WCHAR *ChooseSecurityPackage(jint packageSelector)
{
    if (legacyProvider) {
        return packageNtlm;
    }
    switch (packageSelector) {
    case 2:
        return packageNtlm;
    case 3:
        return packageKerberos;
    default:
        return packageNegotiate;
    }
}

SEC_WCHAR *CopyServicePrincipalName(JNIEnv *env, jstring servicePrincipalName)
{
    const jchar *characters = env->GetStringChars(servicePrincipalName, nullptr);
    if (characters == nullptr) {
        RaiseHostFailure(env, "CopyServicePrincipalName");
        return nullptr;
    }
    size_t length = (size_t)env->GetStringLength(servicePrincipalName);
    SEC_WCHAR *copy = nullptr;
    if (length < ((size_t)-1) / sizeof(SEC_WCHAR) - 1) {
        copy = (SEC_WCHAR *)malloc((length + 1) * sizeof(SEC_WCHAR));
    }
    if (copy == nullptr) {
        env->ReleaseStringChars(servicePrincipalName, characters);
        RaiseJavaException(env, "java/lang/OutOfMemoryError", "CopyServicePrincipalName");
        return nullptr;
    }
    if (length != 0) {
        memcpy(copy, characters, length * sizeof(SEC_WCHAR));
    }
    copy[length] = 0;
    env->ReleaseStringChars(servicePrincipalName, characters);
    return copy;
}

/* A record initialised twice first gives up the name copy and the credentials it holds. */
static bool ReleaseHeldCredentials(JNIEnv *env, NativeSecurityContext *record)
{
    free(record->servicePrincipalName);
    record->servicePrincipalName = nullptr;
    if (IsHandleBlockSet(record->credentialHandle) && IsProviderBound()) {
        SECURITY_STATUS status = SecurityProviderTable.FreeCredentialsHandle(record->credentialHandle);
        if (status != SEC_E_OK) {
            RaiseProviderFailure(env, "FreeCredentialsHandle", status);
            return false;
        }
    }
    ClearHandleBlock(record->credentialHandle);
    return true;
}

void InitializeCredentials(JNIEnv *env, jclass receiver, jlong handle, jstring servicePrincipalName,
                           jint packageSelector)
{
    (void)receiver;
    NativeSecurityContext *record = FindRecordOrRaise(env, handle, "nativeInitialize");
    if (record == nullptr) {
        return;
    }
    if (!ReleaseHeldCredentials(env, record)) {
        return;
    }

    /* The NT 4.0 provider speaks NTLM only and takes no target name. */
    SEC_WCHAR *package = ChooseSecurityPackage(packageSelector);
    if (!legacyProvider) {
        if (servicePrincipalName == nullptr) {
            RaiseJavaException(env, "java/lang/NullPointerException", "servicePrincipalName");
            return;
        }
        record->servicePrincipalName = CopyServicePrincipalName(env, servicePrincipalName);
        if (record->servicePrincipalName == nullptr) {
            return;
        }
    }

    TimeStamp expiry;
    memset(&expiry, 0, sizeof expiry);
    SECURITY_STATUS status = SEC_E_SECPKG_NOT_FOUND;
    if (IsProviderBound()) {
        status = SecurityProviderTable.AcquireCredentialsHandleW(
            currentLogonPrincipal, package, SECPKG_CRED_OUTBOUND, nullptr, nullptr, nullptr,
            nullptr, record->credentialHandle, &expiry);
    }
    if (status != SEC_E_OK) {
        RaiseProviderFailure(env, "AcquireCredentialsHandle", status);
    }
}

extern "C" JNIEXPORT void JNICALL
Java_com_tarqo_util_UtilType2SecurityContext_nativeInitialize(JNIEnv *env, jclass receiver,
                                                              jlong handle,
                                                              jstring servicePrincipalName)
{
    InitializeCredentials(env, receiver, handle, servicePrincipalName, 1);
}

extern "C" JNIEXPORT void JNICALL
Java_com_tarqo_util_UtilType2SecurityContext_nativeInitialize2(JNIEnv *env, jclass receiver,
                                                               jlong handle,
                                                               jstring servicePrincipalName,
                                                               jint packageSelector)
{
    InitializeCredentials(env, receiver, handle, servicePrincipalName, packageSelector);
}

/* ------------------------------------------------------------------------------------------
 * Token step
 * ------------------------------------------------------------------------------------------ */

static SECURITY_STATUS CallInitializeSecurityContext(NativeSecurityContext *record,
                                                     PCtxtHandle currentContext,
                                                     ULONG contextRequirements,
                                                     PSecBufferDesc input, PSecBufferDesc output)
{
    TimeStamp expiry;
    memset(&expiry, 0, sizeof expiry);
    return SecurityProviderTable.InitializeSecurityContextW(
        record->credentialHandle, currentContext, record->servicePrincipalName, contextRequirements,
        0, SECURITY_NATIVE_DREP, input, 0, record->contextHandle, output,
        &record->contextAttributes, &expiry);
}

/* Copies the produced token into a new Java array; null (with an exception) when the VM
 * gives no array or no elements. */
static jbyteArray CopyTokenToJava(JNIEnv *env, const void *token, ULONG length)
{
    jbyteArray result = env->NewByteArray((jsize)length);
    if (result == nullptr) {
        RaiseHostFailure(env, "nativeGetSecurityToken");
        return nullptr;
    }
    jbyte *elements = env->GetByteArrayElements(result, nullptr);
    if (elements == nullptr) {
        RaiseHostFailure(env, "nativeGetSecurityToken");
        return nullptr;
    }
    memcpy(elements, token, length);
    env->ReleaseByteArrayElements(result, elements, 0);
    return result;
}

/* Before a first step is tried again, releases what the failed try may have left: a
 * half-made context in the (previously empty) block, and a buffer of the provider's own. */
static void DiscardFailedFirstStep(NativeSecurityContext *record, SecBuffer *output,
                                   void *tokenArea, ULONG contextRequirements)
{
    if (IsHandleBlockSet(record->contextHandle)) {
        SecurityProviderTable.DeleteSecurityContext(record->contextHandle);
        ClearHandleBlock(record->contextHandle);
    }
    if ((contextRequirements & ISC_REQ_ALLOCATE_MEMORY) != 0 && output->pvBuffer != nullptr &&
        output->pvBuffer != tokenArea) {
        SecurityProviderTable.FreeContextBuffer(output->pvBuffer);
    }
}

jbyteArray NextSecurityToken(JNIEnv *env, jclass receiver, jlong handle, jbyteArray inputToken,
                             ULONG contextRequirements)
{
    (void)receiver;
    NativeSecurityContext *record = FindRecordOrRaise(env, handle, "nativeGetSecurityToken");
    if (record == nullptr) {
        return nullptr;
    }

    /* A null array and an empty one both mean: start a new context. */
    jsize inputLength = inputToken != nullptr ? env->GetArrayLength(inputToken) : 0;
    jbyte *inputBytes = nullptr;
    SecBuffer inputBuffer;
    SecBufferDesc inputDescriptor;
    PSecBufferDesc input = nullptr;
    PCtxtHandle currentContext = nullptr;
    if (inputLength > 0) {
        inputBytes = env->GetByteArrayElements(inputToken, nullptr);
        if (inputBytes == nullptr) {
            RaiseHostFailure(env, "nativeGetSecurityToken");
            return nullptr;
        }
        inputBuffer.cbBuffer = (ULONG)inputLength;
        inputBuffer.BufferType = SECBUFFER_TOKEN;
        inputBuffer.pvBuffer = inputBytes;
        inputDescriptor.ulVersion = SECBUFFER_VERSION;
        inputDescriptor.cBuffers = 1;
        inputDescriptor.pBuffers = &inputBuffer;
        input = &inputDescriptor;
        currentContext = record->contextHandle;
    }

    if (!IsProviderBound()) {
        if (inputBytes != nullptr) {
            env->ReleaseByteArrayElements(inputToken, inputBytes, 0);
        }
        RaiseProviderFailure(env, "InitializeSecurityContext", SEC_E_SECPKG_NOT_FOUND);
        return nullptr;
    }

    /* A new handshake on a record that holds a context first deletes the old context. */
    if (input == nullptr && IsHandleBlockSet(record->contextHandle)) {
        SECURITY_STATUS status = SecurityProviderTable.DeleteSecurityContext(record->contextHandle);
        if (status != SEC_E_OK) {
            RaiseProviderFailure(env, "DeleteSecurityContext", status);
            return nullptr;
        }
        ClearHandleBlock(record->contextHandle);
    }

    unsigned char tokenArea[TOKEN_AREA_SIZE];
    unsigned char *largeTokenArea = nullptr;
    SecBuffer outputBuffer;
    outputBuffer.cbBuffer = TOKEN_AREA_SIZE;
    outputBuffer.BufferType = SECBUFFER_TOKEN;
    outputBuffer.pvBuffer = tokenArea;
    SecBufferDesc outputDescriptor;
    outputDescriptor.ulVersion = SECBUFFER_VERSION;
    outputDescriptor.cBuffers = 1;
    outputDescriptor.pBuffers = &outputBuffer;

    SECURITY_STATUS status = CallInitializeSecurityContext(record, currentContext,
                                                           contextRequirements, input,
                                                           &outputDescriptor);
    /* A user in many groups can have a Kerberos token beyond the stack area: a first step that
     * did not fit is tried once more with the largest token Windows allows. */
    if (status == SEC_E_BUFFER_TOO_SMALL && input == nullptr) {
        DiscardFailedFirstStep(record, &outputBuffer, tokenArea, contextRequirements);
        SecureZeroMemory(tokenArea, sizeof tokenArea);
        largeTokenArea = (unsigned char *)malloc(LARGE_TOKEN_AREA_SIZE);
        if (largeTokenArea == nullptr) {
            RaiseJavaException(env, "java/lang/OutOfMemoryError", "nativeGetSecurityToken");
            return nullptr;
        }
        outputBuffer.cbBuffer = LARGE_TOKEN_AREA_SIZE;
        outputBuffer.BufferType = SECBUFFER_TOKEN;
        outputBuffer.pvBuffer = largeTokenArea;
        status = CallInitializeSecurityContext(record, currentContext, contextRequirements, input,
                                               &outputDescriptor);
    }
    if (inputBytes != nullptr) {
        env->ReleaseByteArrayElements(inputToken, inputBytes, 0);
    }

    /* With ISC_REQ_ALLOCATE_MEMORY the token is in a buffer of the provider's own. */
    void *providerBuffer = nullptr;
    if ((contextRequirements & ISC_REQ_ALLOCATE_MEMORY) != 0 &&
        outputBuffer.pvBuffer != tokenArea && outputBuffer.pvBuffer != largeTokenArea) {
        providerBuffer = outputBuffer.pvBuffer;
    }

    bool succeeded = status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED;
    /* A byte count beyond the area the module supplied cannot describe a token in it; reading
     * it would run past the area. */
    ULONG capacity = largeTokenArea != nullptr ? (ULONG)LARGE_TOKEN_AREA_SIZE : (ULONG)TOKEN_AREA_SIZE;
    if (succeeded && providerBuffer == nullptr && outputBuffer.cbBuffer > capacity) {
        status = SEC_E_INTERNAL_ERROR;
        succeeded = false;
    }

    jbyteArray result = nullptr;
    if (!succeeded) {
        RaiseProviderFailure(env, "InitializeSecurityContext", status);
    } else if (outputBuffer.cbBuffer != 0 && outputBuffer.pvBuffer != nullptr) {
        result = CopyTokenToJava(env, outputBuffer.pvBuffer, outputBuffer.cbBuffer);
    }

    /* NTLM responses derive from the password: no copy of a token stays behind. */
    if (succeeded && outputBuffer.pvBuffer != nullptr) {
        SecureZeroMemory(outputBuffer.pvBuffer, outputBuffer.cbBuffer);
    } else if (!succeeded) {
        SecureZeroMemory(tokenArea, sizeof tokenArea);
        if (largeTokenArea != nullptr) {
            SecureZeroMemory(largeTokenArea, LARGE_TOKEN_AREA_SIZE);
        }
    }
    free(largeTokenArea);
    if (providerBuffer != nullptr) {
        SecurityProviderTable.FreeContextBuffer(providerBuffer);
    }
    return result;
}

extern "C" JNIEXPORT jbyteArray JNICALL
Java_com_tarqo_util_UtilType2SecurityContext_nativeGetSecurityToken(JNIEnv *env, jclass receiver,
                                                                    jlong handle,
                                                                    jbyteArray inputToken)
{
    return NextSecurityToken(env, receiver, handle, inputToken, DEFAULT_CONTEXT_REQUIREMENTS);
}

extern "C" JNIEXPORT jbyteArray JNICALL
Java_com_tarqo_util_UtilType2SecurityContext_nativeGetSecurityToken2(JNIEnv *env, jclass receiver,
                                                                     jlong handle,
                                                                     jbyteArray inputToken,
                                                                     jint contextRequirements)
{
    return NextSecurityToken(env, receiver, handle, inputToken, (ULONG)contextRequirements);
}
