/*
 * The module as a Java VM on 32-bit Windows binds it: loaded by path with LoadLibraryW and its
 * six native methods resolved by their decorated names, the first ones such a VM looks up.
 */
#ifndef TESTBED_WINE_MODULEENTRIES_H
#define TESTBED_WINE_MODULEENTRIES_H

#include <windows.h>

#include <jni.h>

#include <string>

struct ModuleEntries {
    HMODULE module;
    jlong(JNICALL *nativeCreate)(JNIEnv *, jclass);
    void(JNICALL *nativeInitialize)(JNIEnv *, jclass, jlong, jstring);
    void(JNICALL *nativeInitialize2)(JNIEnv *, jclass, jlong, jstring, jint);
    jbyteArray(JNICALL *nativeGetSecurityToken)(JNIEnv *, jclass, jlong, jbyteArray);
    jbyteArray(JNICALL *nativeGetSecurityToken2)(JNIEnv *, jclass, jlong, jbyteArray, jint);
    void(JNICALL *nativeCleanup)(JNIEnv *, jclass, jlong);
};

/* The decorated export names, in the order of the entries above. */
extern const char *const DECORATED_EXPORT_NAMES[6];

/* Loads the module and resolves all six names; false, with the reason in *error and nothing
 * left loaded, when the load or any name fails. */
bool LoadModuleEntries(const std::wstring &path, ModuleEntries *entries, std::string *error);
void UnloadModuleEntries(ModuleEntries *entries);

#endif
