/* The glibc floor of the shipped Linux libraries: the few C library functions whose current
 * version is newer than glibc 2.17, reached through their oldest version instead.
 *
 * The libraries are linked with -Wl,--wrap=<name> for each function here (cmake/glibcfloor.cmake),
 * so every call to <name>, from the project's code and from the statically linked C++ runtime
 * alike, lands in __wrap_<name>, which calls the old version:
 *   - dlopen, dlsym, dladdr, dlclose, dlerror, dlinfo, pthread_mutex_trylock, pthread_key_create,
 *     pthread_setspecific, pthread_create, pthread_detach and pthread_condattr_setclock (the
 *     provider's per-thread memos and its sweep of aged credentials), and pthread_once and
 *     __pthread_key_create (of the C++ runtime's unwinder), moved into libc in 2.34; their old
 *     versions lived in libdl.so.2 and libpthread.so.0, which the libraries keep NEEDED so that an
 *     old system's loader finds them there;
 *   - _dl_find_object (2.35), with which the unwinder finds an address's exception tables, is
 *     answered from dl_iterate_phdr, which the unwinder used before;
 *   - stat, fstat, lstat became functions in 2.33; before, they were inline calls of __xstat etc.;
 *   - explicit_bzero (2.25) and its fortified twin become a memset the compiler may not drop;
 *   - __libc_single_threaded (2.32), which the C++ runtime reads to skip atomic operations, is
 *     defined here as "never single-threaded" (atomic operations always).
 * The release checks (testbed/release/checkfloor.py) read every needed version back. */
/* Dl_info and dladdr are GNU extensions. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <stdint.h>
#include <stddef.h>
#include <string.h>
#include <sys/stat.h>

#if defined(__x86_64__)
#define JDBCAUTH_GLIBC_OLDEST "GLIBC_2.2.5"
/* _STAT_VER_LINUX of x86_64: the struct stat layout the old __xstat family fills. */
#define JDBCAUTH_STAT_VERSION 1
#elif defined(__aarch64__)
#define JDBCAUTH_GLIBC_OLDEST "GLIBC_2.17"
#define JDBCAUTH_STAT_VERSION 0
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
/* ppc64le began with glibc 2.17; its _STAT_VER_LINUX is 1. */
#define JDBCAUTH_GLIBC_OLDEST "GLIBC_2.17"
#define JDBCAUTH_STAT_VERSION 1
#elif defined(__s390x__)
#define JDBCAUTH_GLIBC_OLDEST "GLIBC_2.2"
#define JDBCAUTH_STAT_VERSION 1
#else
#error "no glibc floor for this architecture"
#endif

/* Binds the undefined symbol LOCAL of this file to NAME at the oldest glibc version. */
#define JDBCAUTH_OLD_VERSION(local, name) \
    __asm__(".symver " #local ", " #name "@" JDBCAUTH_GLIBC_OLDEST)

extern void *JdbcAuthOldDlopen(const char *file, int mode);
extern void *JdbcAuthOldDlsym(void *library, const char *name);
extern int JdbcAuthOldDladdr(const void *address, Dl_info *info);
extern int JdbcAuthOldDlclose(void *library);
extern char *JdbcAuthOldDlerror(void);
extern int JdbcAuthOldDlinfo(void *library, int request, void *argument);
extern int JdbcAuthOldMutexTrylock(pthread_mutex_t *mutex);
extern int JdbcAuthOldXstat(int version, const char *path, struct stat *info);
extern int JdbcAuthOldFxstat(int version, int fd, struct stat *info);
extern int JdbcAuthOldLxstat(int version, const char *path, struct stat *info);
extern int JdbcAuthOldOnce(pthread_once_t *once, void (*routine)(void));
extern int JdbcAuthOldKeyCreate(pthread_key_t *key, void (*destructor)(void *));
extern int JdbcAuthOldPthreadKeyCreate(pthread_key_t *key, void (*destructor)(void *));
extern int JdbcAuthOldSetSpecific(pthread_key_t key, const void *value);
extern int JdbcAuthOldCreate(pthread_t *thread, const pthread_attr_t *attributes,
                             void *(*routine)(void *), void *argument);
extern int JdbcAuthOldDetach(pthread_t thread);
extern int JdbcAuthOldSetClock(pthread_condattr_t *attributes, clockid_t clock);
extern void JdbcAuthOldChkFail(void) __attribute__((noreturn));
JDBCAUTH_OLD_VERSION(JdbcAuthOldDlopen, dlopen);
JDBCAUTH_OLD_VERSION(JdbcAuthOldDlsym, dlsym);
JDBCAUTH_OLD_VERSION(JdbcAuthOldDladdr, dladdr);
JDBCAUTH_OLD_VERSION(JdbcAuthOldDlclose, dlclose);
JDBCAUTH_OLD_VERSION(JdbcAuthOldDlerror, dlerror);
#if defined(__x86_64__) || defined(__s390x__)
/* dlinfo came in 2.3.3 on the architectures older than that. */
__asm__(".symver JdbcAuthOldDlinfo, dlinfo@GLIBC_2.3.3");
#else
JDBCAUTH_OLD_VERSION(JdbcAuthOldDlinfo, dlinfo);
#endif
JDBCAUTH_OLD_VERSION(JdbcAuthOldMutexTrylock, pthread_mutex_trylock);
JDBCAUTH_OLD_VERSION(JdbcAuthOldOnce, pthread_once);
JDBCAUTH_OLD_VERSION(JdbcAuthOldKeyCreate, __pthread_key_create);
JDBCAUTH_OLD_VERSION(JdbcAuthOldPthreadKeyCreate, pthread_key_create);
JDBCAUTH_OLD_VERSION(JdbcAuthOldSetSpecific, pthread_setspecific);
JDBCAUTH_OLD_VERSION(JdbcAuthOldCreate, pthread_create);
JDBCAUTH_OLD_VERSION(JdbcAuthOldDetach, pthread_detach);
#if defined(__x86_64__) || defined(__s390x__)
/* pthread_condattr_setclock came in 2.3.3 on the architectures older than that. */
__asm__(".symver JdbcAuthOldSetClock, pthread_condattr_setclock@GLIBC_2.3.3");
#else
JDBCAUTH_OLD_VERSION(JdbcAuthOldSetClock, pthread_condattr_setclock);
#endif
JDBCAUTH_OLD_VERSION(JdbcAuthOldXstat, __xstat);
JDBCAUTH_OLD_VERSION(JdbcAuthOldFxstat, __fxstat);
JDBCAUTH_OLD_VERSION(JdbcAuthOldLxstat, __lxstat);
#if defined(__x86_64__) || defined(__s390x__)
/* __chk_fail came with _FORTIFY_SOURCE in 2.3.4 on the architectures older than that. */
__asm__(".symver JdbcAuthOldChkFail, __chk_fail@GLIBC_2.3.4");
#else
JDBCAUTH_OLD_VERSION(JdbcAuthOldChkFail, __chk_fail);
#endif

/* The wrapped names are only ever called through the linker's renaming. */
void *__wrap_dlopen(const char *file, int mode);
void *__wrap_dlsym(void *library, const char *name);
int __wrap_dladdr(const void *address, Dl_info *info);
int __wrap_dlclose(void *library);
char *__wrap_dlerror(void);
int __wrap_dlinfo(void *library, int request, void *argument);
int __wrap_pthread_mutex_trylock(pthread_mutex_t *mutex);
int __wrap_pthread_once(pthread_once_t *once, void (*routine)(void));
int __wrap___pthread_key_create(pthread_key_t *key, void (*destructor)(void *));
int __wrap_pthread_key_create(pthread_key_t *key, void (*destructor)(void *));
int __wrap_pthread_setspecific(pthread_key_t key, const void *value);
int __wrap_pthread_create(pthread_t *thread, const pthread_attr_t *attributes,
                          void *(*routine)(void *), void *argument);
int __wrap_pthread_detach(pthread_t thread);
int __wrap_pthread_condattr_setclock(pthread_condattr_t *attributes, clockid_t clock);
int __wrap__dl_find_object(void *address, struct dl_find_object *result);
int __wrap_stat(const char *path, struct stat *info);
int __wrap_fstat(int fd, struct stat *info);
int __wrap_lstat(const char *path, struct stat *info);
void __wrap_explicit_bzero(void *destination, size_t length);
void __wrap___explicit_bzero_chk(void *destination, size_t length, size_t destinationLength);

void *__wrap_dlopen(const char *file, int mode) { return JdbcAuthOldDlopen(file, mode); }
void *__wrap_dlsym(void *library, const char *name) { return JdbcAuthOldDlsym(library, name); }
int __wrap_dladdr(const void *address, Dl_info *info) { return JdbcAuthOldDladdr(address, info); }
int __wrap_dlclose(void *library) { return JdbcAuthOldDlclose(library); }
char *__wrap_dlerror(void) { return JdbcAuthOldDlerror(); }
int __wrap_dlinfo(void *library, int request, void *argument)
{
    return JdbcAuthOldDlinfo(library, request, argument);
}
int __wrap_pthread_mutex_trylock(pthread_mutex_t *mutex) { return JdbcAuthOldMutexTrylock(mutex); }

int __wrap_pthread_once(pthread_once_t *once, void (*routine)(void))
{
    return JdbcAuthOldOnce(once, routine);
}

int __wrap_pthread_create(pthread_t *thread, const pthread_attr_t *attributes,
                          void *(*routine)(void *), void *argument)
{
    return JdbcAuthOldCreate(thread, attributes, routine, argument);
}

int __wrap_pthread_detach(pthread_t thread) { return JdbcAuthOldDetach(thread); }

int __wrap_pthread_condattr_setclock(pthread_condattr_t *attributes, clockid_t clock)
{
    return JdbcAuthOldSetClock(attributes, clock);
}

int __wrap___pthread_key_create(pthread_key_t *key, void (*destructor)(void *))
{
    return JdbcAuthOldKeyCreate(key, destructor);
}

int __wrap_pthread_key_create(pthread_key_t *key, void (*destructor)(void *))
{
    return JdbcAuthOldPthreadKeyCreate(key, destructor);
}

int __wrap_pthread_setspecific(pthread_key_t key, const void *value)
{
    return JdbcAuthOldSetSpecific(key, value);
}

/* What _dl_find_object answers, gathered by one walk over the loaded objects. */
struct FoundObject {
    uintptr_t address;
    struct dl_find_object *result;
    int found;
};

static int FindObjectOf(struct dl_phdr_info *info, size_t size, void *data)
{
    struct FoundObject *search = (struct FoundObject *)data;
    uintptr_t start = UINTPTR_MAX, end = 0;
    const void *ehFrame = NULL;
    int contains = 0;
    (void)size;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) *segment = &info->dlpi_phdr[i];
        uintptr_t first = info->dlpi_addr + segment->p_vaddr;
        if (segment->p_type == PT_LOAD) {
            if (search->address >= first && search->address - first < segment->p_memsz) {
                contains = 1;
            }
            if (first < start) {
                start = first;
            }
            if (first + segment->p_memsz > end) {
                end = first + segment->p_memsz;
            }
        } else if (segment->p_type == DLFO_EH_SEGMENT_TYPE) {
            ehFrame = (const void *)first;
        }
    }
    if (!contains) {
        return 0;
    }
    memset(search->result, 0, sizeof *search->result);
    search->result->dlfo_map_start = (void *)start;
    search->result->dlfo_map_end = (void *)end;
    search->result->dlfo_eh_frame = (void *)ehFrame;
    search->found = 1;
    return 1;
}

/* Only the C++ runtime's unwinder calls this; it reads the mapping and dlfo_eh_frame (no link
 * map: dlfo_link_map stays null). 0 when ADDRESS lies in a loaded object, else -1. */
int __wrap__dl_find_object(void *address, struct dl_find_object *result)
{
    struct FoundObject search = {(uintptr_t)address, result, 0};
    dl_iterate_phdr(FindObjectOf, &search);
    return search.found ? 0 : -1;
}

int __wrap_stat(const char *path, struct stat *info)
{
    return JdbcAuthOldXstat(JDBCAUTH_STAT_VERSION, path, info);
}

int __wrap_fstat(int fd, struct stat *info)
{
    return JdbcAuthOldFxstat(JDBCAUTH_STAT_VERSION, fd, info);
}

int __wrap_lstat(const char *path, struct stat *info)
{
    return JdbcAuthOldLxstat(JDBCAUTH_STAT_VERSION, path, info);
}

/* A memset the compiler must assume is read afterwards, so it cannot drop it as a dead store. */
void __wrap_explicit_bzero(void *destination, size_t length)
{
    memset(destination, 0, length);
    __asm__ __volatile__("" : : "r"(destination) : "memory");
}

/* The fortified call: the length checked against the object's size as glibc does. */
void __wrap___explicit_bzero_chk(void *destination, size_t length, size_t destinationLength)
{
    if (length > destinationLength) {
        JdbcAuthOldChkFail();
    }
    __wrap_explicit_bzero(destination, length);
}

/* Read by the C++ runtime (GCC 11 and later) to skip atomic reference counting in a process
 * without threads; a JVM always has threads. Hidden by the libraries' version scripts. */
char __libc_single_threaded = 0;
