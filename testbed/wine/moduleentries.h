/*
 * The module as a Java VM on Windows binds it: loaded by path with LoadLibraryW and its six
 * native methods resolved by the names such a VM looks up first: the stdcall-decorated ones on
 * 32-bit, the plain ones on 64-bit, which has one calling convention.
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

/* The export names a VM of this architecture looks up, in the order of the entries above. */
extern const char *const VM_EXPORT_NAMES[6];
/* The names of the other convention, which must not be exported. */
extern const char *const FOREIGN_EXPORT_NAMES[12];

/* Loads the module and resolves all six names; false, with the reason in *error and nothing
 * left loaded, when the load or any name fails. *loadError is GetLastError of a failed load
 * (0 otherwise), when given. */
bool LoadModuleEntries(const std::wstring &path, ModuleEntries *entries, std::string *error,
                       DWORD *loadError = nullptr);
void UnloadModuleEntries(ModuleEntries *entries);

#endif
