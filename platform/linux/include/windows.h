/*
 * The part of the Windows API that the module uses, for Linux builds: base types, the DLL entry
 * notifications, the version query and the loader services. The loader services themselves live
 * in loader.cpp beside this folder; the DLL entry notifications in dllentry.cpp.
 */
#ifndef TQ_PLATFORM_LINUX_WINDOWS_H
#define TQ_PLATFORM_LINUX_WINDOWS_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#define WINAPI
#define APIENTRY
#define CALLBACK

typedef int BOOL;
typedef unsigned char BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t UINT;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef intptr_t INT_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t SIZE_T;
typedef void VOID;
typedef void *PVOID;
typedef void *LPVOID;
typedef char CHAR;
typedef const char *LPCSTR;
/* UTF-16 code units, as on Windows: the module never converts between code pages. */
typedef char16_t WCHAR;
typedef WCHAR *LPWSTR;
typedef const WCHAR *LPCWSTR;

/* The halves overlay QuadPart's low and high words in either byte order (s390x is big-endian). */
typedef union _LARGE_INTEGER {
    struct {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        LONG HighPart;
        DWORD LowPart;
#else
        DWORD LowPart;
        LONG HighPart;
#endif
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef struct _LUID {
    DWORD LowPart;
    LONG HighPart;
} LUID, *PLUID;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

typedef void *HMODULE;
typedef HMODULE HINSTANCE;
typedef INT_PTR(WINAPI *FARPROC)(void);

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

#define VER_PLATFORM_WIN32s 0
#define VER_PLATFORM_WIN32_WINDOWS 1
#define VER_PLATFORM_WIN32_NT 2

typedef struct _OSVERSIONINFOW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
} OSVERSIONINFOW, *POSVERSIONINFOW, *LPOSVERSIONINFOW;

#ifdef __cplusplus
extern "C" {
#endif

BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW versionInformation);
HMODULE WINAPI LoadLibraryW(LPCWSTR fileName);
FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR procName);
BOOL WINAPI FreeLibrary(HMODULE module);

#ifdef __cplusplus
}
#endif

/* Clears memory in a way the compiler may not drop, like the Windows macro of that name. */
static inline PVOID SecureZeroMemory(PVOID destination, SIZE_T length)
{
    explicit_bzero(destination, length);
    return destination;
}

#endif
