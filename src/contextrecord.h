/*
 * The record's first and last operations, under nativeCreate and nativeCleanup. Each reports a
 * failure as a pending Java exception with a zero result.
 */
#ifndef JDBCAUTH_CONTEXTRECORD_H
#define JDBCAUTH_CONTEXTRECORD_H

#include "platformapi.h"

/* A new record in the live-record set; its handle, never 0; 0 when it fails. */
jlong CreateContextRecord(JNIEnv *env);

/* Releases what the record holds and ends it: the handle is dead whatever the provider says. */
void CleanupContextRecord(JNIEnv *env, jlong handle);

#endif
