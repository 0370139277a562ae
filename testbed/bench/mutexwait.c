/*
 * The mutex-wait counter, preloaded (LD_PRELOAD) into a benchmark process: pthread_mutex_lock
 * first tries the lock, and only when that fails is the wait for it timed, by the library of the
 * caller (the caller's return address, through dladdr). At exit, one line per library goes to
 * the file TQ_MUTEX_WAIT_FILE names: "WAIT<TAB>library<TAB>ns waited<TAB>waits".
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define MAXIMUM_LIBRARIES 64

struct Library {
    _Atomic(const void *) base; /* dli_fbase: the library's load address */
    const char *path;
    atomic_ullong nanos;
    atomic_ullong waits;
};

static struct Library libraries[MAXIMUM_LIBRARIES];
static int (*realLock)(pthread_mutex_t *);
static int (*realTryLock)(pthread_mutex_t *);

static void Bind(void)
{
    if (realLock == NULL) {
        realTryLock = (int (*)(pthread_mutex_t *))dlsym(RTLD_NEXT, "pthread_mutex_trylock");
        realLock = (int (*)(pthread_mutex_t *))dlsym(RTLD_NEXT, "pthread_mutex_lock");
    }
}

static unsigned long long Now(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (unsigned long long)now.tv_sec * 1000000000ULL + (unsigned long long)now.tv_nsec;
}

static void Count(const void *caller, unsigned long long nanos)
{
    Dl_info info;
    if (dladdr(caller, &info) == 0) {
        info.dli_fbase = NULL;
        info.dli_fname = "(unknown)";
    }
    for (int i = 0; i < MAXIMUM_LIBRARIES; ++i) {
        const void *base = atomic_load(&libraries[i].base);
        if (base == NULL) {
            const void *expected = NULL;
            if (atomic_compare_exchange_strong(&libraries[i].base, &expected,
                                               info.dli_fbase != NULL ? info.dli_fbase
                                                                      : (const void *)1)) {
                libraries[i].path = info.dli_fname;
                base = atomic_load(&libraries[i].base);
            } else {
                base = expected;
            }
        }
        if (base == info.dli_fbase || (info.dli_fbase == NULL && base == (const void *)1)) {
            atomic_fetch_add(&libraries[i].nanos, nanos);
            atomic_fetch_add(&libraries[i].waits, 1);
            return;
        }
    }
}

int pthread_mutex_lock(pthread_mutex_t *mutex)
{
    Bind();
    if (realTryLock(mutex) == 0) {
        return 0;
    }
    unsigned long long start = Now();
    int result = realLock(mutex);
    Count(__builtin_return_address(0), Now() - start);
    return result;
}

__attribute__((destructor)) static void Report(void)
{
    const char *path = getenv("TQ_MUTEX_WAIT_FILE");
    FILE *file = path != NULL ? fopen(path, "w") : NULL;
    if (file == NULL) {
        return;
    }
    for (int i = 0; i < MAXIMUM_LIBRARIES && atomic_load(&libraries[i].base) != NULL; ++i) {
        const char *name = libraries[i].path != NULL ? libraries[i].path : "(unknown)";
        const char *slash = strrchr(name, '/');
        fprintf(file, "WAIT\t%s\t%llu\t%llu\n", slash != NULL ? slash + 1 : name,
                (unsigned long long)atomic_load(&libraries[i].nanos),
                (unsigned long long)atomic_load(&libraries[i].waits));
    }
    fclose(file);
}
