/*
 * The six native methods of com.tarqo.util.UtilType2SecurityContext, in the order of a logon:
 * create, initialise, token step, cleanup. Each is a thin export over the routine it shares;
 * every failure is a pending Java exception with a zero or null result.
 */
#include "utiltype2securitycontext.h"

#include "contextrecord.h"
#include "credentialacquisition.h"
#include "tokenstep.h"

MODULE_IDENTIFICATION("nativemethods.cpp");

/*
 * Class:      com.tarqo.util.UtilType2SecurityContext
 * Method:     static native long nativeCreate()
 * Signature:  ()J
 * Returns:    the handle of a new record, never 0; 0 when it fails.
 * Raises:     OutOfMemoryError "nativeCreate".
 */
extern "C" JNIEXPORT jlong JNICALL
Java_com_tarqo_util_UtilType2SecurityContext_nativeCreate(JNIEnv *env, jclass receiver)
{
    (void)receiver;
    return CreateContextRecord(env);
}

/*
 * Class:      com.tarqo.util.UtilType2SecurityContext
 * Method:     static native void nativeInitialize(long handle, String servicePrincipalName)
 * Signature:  (JLjava/lang/String;)V
 * The Negotiate package, as nativeInitialize2 with selector 1.
 * Raises:     OutOfMemoryError "CopyServicePrincipalName";
 *             Exception "AcquireCredentialsHandle, 0x<status>";
 *             Exception "FreeCredentialsHandle, 0x<status>" (a second initialisation);
 *             NullPointerException "servicePrincipalName";
 *             IllegalStateException "nativeInitialize: invalid handle" / "...: handle in use".
 */
extern "C" JNIEXPORT void JNICALL
Java_com_tarqo_util_UtilType2SecurityContext_nativeInitialize(JNIEnv *env, jclass receiver,
                                                              jlong handle,
                                                              jstring servicePrincipalName)
{
    InitializeCredentials(env, receiver, handle, servicePrincipalName, 1);
}

/*
 * Class:      com.tarqo.util.UtilType2SecurityContext
 * Method:     static native void nativeInitialize2(long handle, String servicePrincipalName,
 *                                                  int packageSelector)
 * Signature:  (JLjava/lang/String;I)V
 * Selector 2 is NTLM, 3 Kerberos, any other Negotiate; always NTLM on Windows NT 4.0.
 * Raises:     as nativeInitialize.
 */
extern "C" JNIEXPORT void JNICALL
Java_com_tarqo_util_UtilType2SecurityContext_nativeInitialize2(JNIEnv *env, jclass receiver,
                                                               jlong handle,
                                                               jstring servicePrincipalName,
                                                               jint packageSelector)
{
    InitializeCredentials(env, receiver, handle, servicePrincipalName, packageSelector);
}

/*
 * Class:      com.tarqo.util.UtilType2SecurityContext
 * Method:     static native byte[] nativeGetSecurityToken(long handle, byte[] inputToken)
 * Signature:  (J[B)[B
 * The default requirements 0x81F, as nativeGetSecurityToken2.
 * Returns:    the next token to send, or null when there is nothing to send.
 * Raises:     OutOfMemoryError "nativeGetSecurityToken";
 *             Exception "InitializeSecurityContext, 0x<status>";
 *             Exception "DeleteSecurityContext, 0x<status>" (a restarted handshake, or
 *             a first step whose token did not fit, before it is tried again);
 *             IllegalStateException "nativeGetSecurityToken: invalid handle" / "...: handle in use".
 */
extern "C" JNIEXPORT jbyteArray JNICALL
Java_com_tarqo_util_UtilType2SecurityContext_nativeGetSecurityToken(JNIEnv *env, jclass receiver,
                                                                    jlong handle,
                                                                    jbyteArray inputToken)
{
    return NextSecurityToken(env, receiver, handle, inputToken, DEFAULT_CONTEXT_REQUIREMENTS);
}

/*
 * Class:      com.tarqo.util.UtilType2SecurityContext
 * Method:     static native byte[] nativeGetSecurityToken2(long handle, byte[] inputToken,
 *                                                        int contextRequirements)
 * Signature:  (J[BI)[B
 * The requirements reach the provider bit for bit.
 * Returns and raises: as nativeGetSecurityToken.
 */
extern "C" JNIEXPORT jbyteArray JNICALL
Java_com_tarqo_util_UtilType2SecurityContext_nativeGetSecurityToken2(JNIEnv *env, jclass receiver,
                                                                     jlong handle,
                                                                     jbyteArray inputToken,
                                                                     jint contextRequirements)
{
    return NextSecurityToken(env, receiver, handle, inputToken, (ULONG)contextRequirements);
}

/*
 * Class:      com.tarqo.util.UtilType2SecurityContext
 * Method:     static native void nativeCleanup(long handle)
 * Signature:  (J)V
 * Ends the record: the name copy, the context and the credentials are released and the handle
 * is dead, whatever the provider answers.
 * Raises:     Exception "DeleteSecurityContext, 0x<status>" or "FreeCredentialsHandle, 0x<status>";
 *             IllegalStateException "nativeCleanup: invalid handle" / "...: handle in use".
 */
extern "C" JNIEXPORT void JNICALL
Java_com_tarqo_util_UtilType2SecurityContext_nativeCleanup(JNIEnv *env, jclass receiver,
                                                           jlong handle)
{
    (void)receiver;
    CleanupContextRecord(env, handle);
}
