/*
 * The native methods of com.tarqo.util.UtilType2SecurityContext, with their JNI names and
 * signatures, as javac -h writes them for that class.
 */
#include <jni.h>

#ifndef _Included_com_tarqo_util_UtilType2SecurityContext
#define _Included_com_tarqo_util_UtilType2SecurityContext
#ifdef __cplusplus
extern "C" {
#endif

/*
 * Class:     com_tarqo_util_UtilType2SecurityContext
 * Method:    nativeCreate
 * Signature: ()J
 */
JNIEXPORT jlong JNICALL Java_com_tarqo_util_UtilType2SecurityContext_nativeCreate
  (JNIEnv *, jclass);

/*
 * Class:     com_tarqo_util_UtilType2SecurityContext
 * Method:    nativeInitialize
 * Signature: (JLjava/lang/String;)V
 */
JNIEXPORT void JNICALL Java_com_tarqo_util_UtilType2SecurityContext_nativeInitialize
  (JNIEnv *, jclass, jlong, jstring);

/*
 * Class:     com_tarqo_util_UtilType2SecurityContext
 * Method:    nativeInitialize2
 * Signature: (JLjava/lang/String;I)V
 */
JNIEXPORT void JNICALL Java_com_tarqo_util_UtilType2SecurityContext_nativeInitialize2
  (JNIEnv *, jclass, jlong, jstring, jint);

/*
 * Class:     com_tarqo_util_UtilType2SecurityContext
 * Method:    nativeGetSecurityToken
 * Signature: (J[B)[B
 */
JNIEXPORT jbyteArray JNICALL Java_com_tarqo_util_UtilType2SecurityContext_nativeGetSecurityToken
  (JNIEnv *, jclass, jlong, jbyteArray);

/*
 * Class:     com_tarqo_util_UtilType2SecurityContext
 * Method:    nativeGetSecurityToken2
 * Signature: (J[BI)[B
 */
JNIEXPORT jbyteArray JNICALL Java_com_tarqo_util_UtilType2SecurityContext_nativeGetSecurityToken2
  (JNIEnv *, jclass, jlong, jbyteArray, jint);

/*
 * Class:     com_tarqo_util_UtilType2SecurityContext
 * Method:    nativeCleanup
 * Signature: (J)V
 */
JNIEXPORT void JNICALL Java_com_tarqo_util_UtilType2SecurityContext_nativeCleanup
  (JNIEnv *, jclass, jlong);

#ifdef __cplusplus
}
#endif
#endif
