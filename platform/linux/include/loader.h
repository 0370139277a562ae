/*
 * The Linux loader's own services beside the Windows ones it provides (windows.h: GetVersionExW,
 * LoadLibraryW, GetProcAddress, FreeLibrary), all in loader.cpp: its trace, and the hold that
 * keeps a loaded provider mapped once the module's destructor has run. dllentry.cpp calls them.
 */
#ifndef TQ_PLATFORM_LINUX_LOADER_H
#define TQ_PLATFORM_LINUX_LOADER_H

/* Opens the trace that TQJDBCAUTH_TRACE names (traceline.h); called once, by the load
 * notification, before any other call of the loader's. */
void StartLoaderTrace(void);

/* True when the trace is on: test it before building a line's arguments. */
bool LoaderTraceOn(void);

/* Writes one line of the trace, from the "loader" layer; nothing when the trace is off. */
void LoaderTrace(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* Keeps the last provider library loaded mapped for good, for threads still inside it while the
 * process exits; FreeLibrary then only drops the module's reference. */
void KeepLoadedLibrariesMapped(void);

#endif
