/*
 * The current logon's credentials, kept between handles as a Windows logon session keeps them:
 * a new handle on a package's default credentials borrows a GSS credential acquired earlier
 * while everything it came from is unchanged. Each acquisition looks again at
 *   - the values of KRB5CCNAME and NTLM_USER_FILE, read as MIT reads its variables (none in a
 *     set-user-id or file-capability process);
 *   - the krb5 configuration files (krb5config.h: KRB5_CONFIG's value, each file's stat, and
 *     the files their include lines name);
 *   - the ticket cache in use (ccachestate.cpp): the cache the name resolves to (kswitch moves
 *     it), its default principal and its TGT (times, flags, a keyed digest of the ticket's
 *     bytes), and for FILE and DIR the file's device, inode, size, and modification and change
 *     times to the nanosecond (or that it is missing);
 *   - the NTLM user file's stat and a keyed digest of its bytes;
 *   - the credential's remaining lifetime, less a margin, and its age (keptStateMaximumAge),
 *     by the provider's clocks (providerclock.cpp).
 * A glance comes first: the variables and every stat. It alone vouches for a kept credential
 * whose FILE cache and NTLM user file have the stats a full look saw and were settled then
 * (IsSettledAt: no later write can bring the same stat back), with the wall clock not stepped
 * since; otherwise the contents are read in full. Both run on the caller's thread before the
 * keep's lock is taken: on KCM the full look costs milliseconds, and handles on other threads
 * do not wait for it. Any other ticket cache type (MEMORY, ...) and an unset NTLM_USER_FILE
 * (gss-ntlmssp then asks winbind) are never kept: such credentials are acquired for every
 * handle, as before. A look that shows a source changed or gone takes every idle credential
 * read from it out of the keep, whichever package it is of.
 *
 * A kept credential belongs to one live handle at a time (with the contexts made from it), so
 * no two threads step on it at once: MIT holds a credential's lock through a whole step. There
 * are as many kept credentials as handles live at once, up to a bound.
 *
 * Kerberos credentials are made from a private in-memory copy of the ticket cache: steps read
 * the copy instead of the cache (MIT reads the cache several times per step, and each read of a
 * KCM cache is a request to its server), and the service tickets they obtain stay in the copy,
 * as they stay in a Windows logon session. kinit, kswitch, kdestroy or a renewal change what the
 * look sees, and the next acquisition makes a new copy. The copy is judged by what it holds
 * against the look; one that differs (the cache was rewritten meanwhile) is not kept.
 *
 * SPNEGO is acquired as before, with the whole default store; only the Kerberos part is pointed
 * at the copy (a store holding just the ccache would silently leave NTLM out).
 *
 * A kept credential outlives its source by at most keptStateMaximumAge even in a process that
 * makes no further call: one sweep thread, started when a credential is kept, wakes when the
 * oldest could age out, releases the idle ones that have, and ends when nothing kept is left to
 * age. One lent out then is released when its handle gives it back. The thread touches only
 * the keep and the krb5 and GSS calls of a release, all of which outlive it: the keep is never
 * destroyed, the provider pins itself in memory when the thread starts, and at exit (before
 * the libraries' own teardown) or fork the release under way is waited for and no other starts;
 * a child of fork starts a thread of its own when it keeps or gives back a credential.
 */
#include "logoncredentials.h"
#include "ccachestate.h"
#include "logonsources.h"
#include "packagetable.h"
#include "providerclock.h"
#include "statusmap.h"
#include "targetnamekeep.h"
#include "trace.h"

#include <gssapi/gssapi_krb5.h>

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

const time_t lifetimeMargin = 120;       /* seconds a kept ticket must still have */
const size_t maximumKeptPerPackage = 64; /* beyond that, handles get credentials of their own */
const size_t maximumKept = 3 * maximumKeptPerPackage;

} // namespace

struct LogonCredential {
    const PackageEntry *package;
    gss_cred_id_t credential;
    std::string memoryCache; /* the copy the Kerberos part reads, or empty */
    Sources sources;
    std::chrono::steady_clock::time_point acquired;
    time_t expires; /* 0: does not expire (GSS_C_INDEFINITE) */
    bool kept;      /* in the keep below; otherwise released with its handle */
    bool busy;      /* lent to a live handle */
    TargetNameKeep *targetNames; /* its handles' targets' names (null without memory) */
    unsigned long long serial;
};

static std::atomic<unsigned long long> lastLogonSerial(0);

namespace {

struct Keep {
    std::mutex lock;
    std::vector<LogonCredential *> credentials;
    /* The sweep (under lock): whether its thread runs in this process, whether the process is
     * exiting, and what wakes it (on the monotonic clock). */
    bool sweeping = false;
    bool ending = false;
    pthread_cond_t sweepWake;
    /* Held by the sweep for a whole round, releases included; exit and fork take it first, then
     * lock (the one order of the two). */
    std::mutex sweepRound;
    Keep()
    {
        pthread_condattr_t attributes;
        pthread_condattr_init(&attributes);
        pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
        pthread_cond_init(&sweepWake, &attributes);
        pthread_condattr_destroy(&attributes);
    }
};

/* Never destroyed: credentials still kept at exit are not released behind GSSAPI's teardown, and
 * the sweep thread never finds it gone. */
Keep &TheKeep()
{
    static Keep *keep = new Keep;
    return *keep;
}

void ReleaseLogonCredential(LogonCredential *logon)
{
    ReleaseTargetNameKeep(logon->targetNames);
    OM_uint32 minor = 0;
    if (logon->credential != GSS_C_NO_CREDENTIAL) {
        gss_release_cred(&minor, &logon->credential);
    }
    if (!logon->memoryCache.empty()) {
        DestroyMemoryCache(logon->memoryCache);
    }
    delete logon;
}

bool StillFresh(const LogonCredential *logon, time_t wallClock,
                std::chrono::steady_clock::time_point monotonic)
{
    return monotonic - logon->acquired < keptStateMaximumAge &&
           (logon->expires == 0 || logon->expires - wallClock > lifetimeMargin);
}

/* One round of the sweep, under keep.lock: the idle credentials aged out go into *stale; the
 * answer is when the next one could age out, or false when none is left to age. A credential
 * lent out and aged already is released when it comes back. */
bool SweepRound(Keep &keep, std::chrono::steady_clock::time_point monotonic,
                std::vector<LogonCredential *> *stale,
                std::chrono::steady_clock::time_point *next)
{
    bool any = false;
    for (size_t i = 0; i < keep.credentials.size();) {
        LogonCredential *logon = keep.credentials[i];
        auto ages = logon->acquired + keptStateMaximumAge;
        if (ages > monotonic) {
            *next = any && *next < ages ? *next : ages;
            any = true;
            ++i;
        } else if (logon->busy) {
            ++i;
        } else {
            logon->kept = false;
            stale->push_back(logon);
            keep.credentials[i] = keep.credentials.back();
            keep.credentials.pop_back();
        }
    }
    return any;
}

void *SweepKeep(void *)
{
    Keep &keep = TheKeep();
    std::vector<LogonCredential *> stale;
    try {
        stale.reserve(maximumKept);
    } catch (const std::bad_alloc &) {
        std::lock_guard<std::mutex> guard(keep.lock);
        keep.sweeping = false;
        return nullptr;
    }
    for (;;) {
        std::unique_lock<std::mutex> round(keep.sweepRound);
        std::unique_lock<std::mutex> guard(keep.lock);
        if (keep.ending) {
            return nullptr;
        }
        std::chrono::steady_clock::time_point next;
        if (!SweepRound(keep, ProviderMonotonicClock(), &stale, &next) && stale.empty()) {
            keep.sweeping = false;
            return nullptr;
        }
        if (!stale.empty()) {
            guard.unlock();
            for (LogonCredential *old : stale) {
                ReleaseLogonCredential(old);
            }
            stale.clear();
            continue;
        }
        /* The wait holds neither the round (exit and fork go ahead) nor the keep. It is measured
         * by the provider's clock, which tests move (and wake the sweep when they do). */
        round.unlock();
        long long wait =
            std::chrono::duration_cast<std::chrono::nanoseconds>(next - ProviderMonotonicClock())
                .count();
        wait = wait > 0 ? wait : 0;
        timespec until;
        clock_gettime(CLOCK_MONOTONIC, &until);
        long long nanoseconds = until.tv_nsec + wait % 1000000000;
        until.tv_sec += (time_t)(wait / 1000000000 + nanoseconds / 1000000000);
        until.tv_nsec = (long)(nanoseconds % 1000000000);
        pthread_cond_timedwait(&keep.sweepWake, guard.mutex()->native_handle(), &until);
    }
}

/* At exit, before the libraries' own teardown: the round under way ends and no other starts. */
void EndSweep()
{
    Keep &keep = TheKeep();
    std::lock_guard<std::mutex> round(keep.sweepRound);
    std::lock_guard<std::mutex> guard(keep.lock);
    keep.ending = true;
}

/* Fork waits for the round under way; the child has no sweep thread. */
void BeforeFork()
{
    TheKeep().sweepRound.lock();
    TheKeep().lock.lock();
}

void AfterForkInParent()
{
    TheKeep().lock.unlock();
    TheKeep().sweepRound.unlock();
}

void AfterForkInChild()
{
    TheKeep().sweeping = false;
    AfterForkInParent();
}

void WakeSweep()
{
    Keep &keep = TheKeep();
    std::lock_guard<std::mutex> guard(keep.lock);
    pthread_cond_broadcast(&keep.sweepWake);
}

/* Once per process, outside keep.lock (fork holds its handlers' lock while it calls them, and
 * they take keep.lock): the provider pins itself, since an unload would unmap the thread's code,
 * and the exit and fork handlers are set. False when they could not be. */
bool PrepareSweep()
{
    static const bool prepared = [] {
        Dl_info self;
        if (dladdr(reinterpret_cast<void *>(&SweepKeep), &self) != 0 && self.dli_fname != nullptr) {
            void *library = dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
            if (library != nullptr) {
                dlclose(library);
            }
        }
        if (atexit(EndSweep) != 0 ||
            pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild) != 0) {
            return false;
        }
        SetProviderClockListener(WakeSweep);
        return true;
    }();
    return prepared;
}

/* Starts the sweep thread unless it runs (under keep.lock). Without a thread (out of resources),
 * kept credentials age out at acquisitions only, and the next keep tries again. */
void EnsureSweep(Keep &keep, bool prepared)
{
    if (!prepared || keep.sweeping || keep.ending) {
        return;
    }
    /* No signal for the process lands on the thread (the caller's mask is restored after). */
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &before);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, SweepKeep, nullptr) == 0) {
        pthread_detach(thread);
        keep.sweeping = true;
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

/* Takes an idle credential out of the keep, into *stale for the caller to release outside the
 * lock (reserved by the caller: cannot throw). */
void DropKept(Keep &keep, size_t i, std::vector<LogonCredential *> *stale)
{
    LogonCredential *logon = keep.credentials[i];
    logon->kept = false;
    stale->push_back(logon);
    keep.credentials[i] = keep.credentials.back();
    keep.credentials.pop_back();
}

/* An idle kept credential of the package that the look vouches for, now lent out. Every idle
 * kept credential, of any package, that the look shows read from a changed source, or that is
 * too old, leaves the keep; and so does every idle one of the package the look does not vouch
 * for, when the look read the contents in full (a glance cannot tell). A credential lent out
 * is judged when it is back. */
template <typename Look, typename Contradicts, typename Vouches>
LogonCredential *BorrowKept(const PackageEntry *package, const Look &now, bool lookedInFull,
                            Contradicts contradicts, Vouches vouches,
                            std::vector<LogonCredential *> *stale)
{
    time_t wallClock = ProviderWallClock();
    auto monotonic = ProviderMonotonicClock();
    Keep &keep = TheKeep();
    std::lock_guard<std::mutex> guard(keep.lock);
    LogonCredential *found = nullptr;
    for (size_t i = 0; i < keep.credentials.size();) {
        LogonCredential *logon = keep.credentials[i];
        if (logon->busy) {
            ++i;
        } else if (!StillFresh(logon, wallClock, monotonic) || contradicts(now, logon->sources)) {
            DropKept(keep, i, stale);
        } else if (logon->package != package) {
            ++i;
        } else if (found == nullptr && vouches(now, logon)) {
            found = logon;
            found->busy = true;
            ++i;
        } else if (lookedInFull && !vouches(now, logon)) {
            DropKept(keep, i, stale);
        } else {
            ++i;
        }
    }
    return found;
}

/* Puts a newly acquired credential into the keep, lent out already; false when it is full. */
bool AddKept(LogonCredential *logon)
{
    bool prepared = PrepareSweep();
    Keep &keep = TheKeep();
    std::lock_guard<std::mutex> guard(keep.lock);
    size_t count = 0;
    for (const LogonCredential *other : keep.credentials) {
        count += other->package == logon->package ? 1 : 0;
    }
    if (count >= maximumKeptPerPackage) {
        return false;
    }
    try {
        keep.credentials.push_back(logon);
    } catch (const std::bad_alloc &) {
        return false;
    }
    logon->kept = true;
    logon->busy = true;
    EnsureSweep(keep, prepared);
    return true;
}

/* gss_acquire_cred for the package, its Kerberos part reading the named cache when one is given.
 * gss_krb5_ccache_name sets the name for this thread only, and it is cleared again at once (a
 * name someone else set on this thread before would be cleared too; nothing in the module's
 * process sets one). When the name cannot be set, the copy is dropped and the cache is read. */
OM_uint32 AcquireFromStore(const PackageEntry *package, std::string *memoryCache,
                           gss_cred_id_t *credential, OM_uint32 *lifetime, OM_uint32 *minor)
{
    OM_uint32 ignored = 0;
    bool named = false;
    if (!memoryCache->empty()) {
        named = !GSS_ERROR(gss_krb5_ccache_name(&ignored, memoryCache->c_str(), nullptr));
        if (!named) {
            DestroyMemoryCache(*memoryCache);
            memoryCache->clear();
        }
    }
    gss_OID_set_desc mechs = {1, package->mech};
    OM_uint32 major = gss_acquire_cred(minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechs,
                                       GSS_C_INITIATE, credential, nullptr, lifetime);
    if (named) {
        gss_krb5_ccache_name(&ignored, nullptr, nullptr);
    }
    return major;
}

/* Whether the cache holds something to copy: a FILE that exists, a collection's cache with a
 * principal. */
bool HasContents(const TicketCacheState &cache)
{
    return cache.isFile ? cache.file.error == 0 : cache.error == 0;
}

/* One trace line per acquisition: the package, the cache in use (its name only), what was done. */
void TraceAcquisition(const PackageEntry *package, const Sources &sources, const char *what)
{
    if (!sources.usesTicketCache) {
        PROVIDER_TRACE("%s: NTLM user file %s, %s", PackageNameForTrace(package),
                       sources.ntlmVariable.set ? sources.ntlmVariable.value.c_str() : "(unset)",
                       what);
        return;
    }
    const TicketCacheState &cache = sources.ticketCache;
    PROVIDER_TRACE("%s: ticket cache used: %s%s%s, %s", PackageNameForTrace(package),
                   cache.fullName.empty() ? cache.name.c_str() : cache.fullName.c_str(),
                   HasContents(cache) ? "" : " (no ticket cache there)",
                   cache.keepable ? "" : " (one that cannot be kept)", what);
}

} // namespace

SECURITY_STATUS AcquireLogonCredential(const PackageEntry *package, gss_cred_id_t *credential,
                                       OM_uint32 *lifetime, LogonCredential **logonOut)
{
    *credential = GSS_C_NO_CREDENTIAL;
    *logonOut = nullptr;
    LogonCredential *logon = nullptr;
    bool copyRefused = false;
    try {
        std::vector<LogonCredential *> stale;
        stale.reserve(maximumKept);
        /* A glance first: enough for a credential whose files have not moved since a full look
         * and were settled then; otherwise the contents are read. */
        Glance glance = TakeGlance(package);
        logon = BorrowKept(package, glance, false, GlanceContradicts,
                           [](const Glance &look, const LogonCredential *kept) {
                               return GlanceVouchesFor(look, kept->sources);
                           },
                           &stale);
        const char *how = "kept credentials used (unchanged at a glance)";
        Sources now;
        if (logon == nullptr) {
            now = ReadSources(glance);
            how = "kept credentials used";
            if (now.checkable) {
                logon = BorrowKept(package, now, true, SourcesContradict,
                                   [](const Sources &look, LogonCredential *kept) {
                                       if (!(kept->sources == look)) {
                                           return false;
                                       }
                                       /* Read in full and unchanged: the files' times are
                                        * judged against this look from now on. */
                                       kept->sources.lookedAt = look.lookedAt;
                                       kept->sources.clockGap = look.clockGap;
                                       return true;
                                   },
                                   &stale);
            }
        }
        for (LogonCredential *old : stale) {
            ReleaseLogonCredential(old);
        }
        if (logon != nullptr) {
            TraceAcquisition(package, logon->sources, how);
            time_t wallClock = ProviderWallClock();
            *lifetime = logon->expires == 0 ? GSS_C_INDEFINITE
                                            : (OM_uint32)(logon->expires - wallClock);
            *credential = logon->credential;
            *logonOut = logon;
            return SEC_E_OK;
        }
        logon = new LogonCredential{package, GSS_C_NO_CREDENTIAL, std::string(), now,
                                    ProviderMonotonicClock(), 0, false, false,
                                    CreateTargetNameKeep(), ++lastLogonSerial};
        /* The copy is judged by what it holds against the look: a cache rewritten between
         * the two, or while it is copied, leaves no copy and nothing kept; the acquisition
         * reads the cache itself, as MIT alone does. */
        if (now.checkable && now.usesTicketCache && HasContents(now.ticketCache) &&
            !CopyCacheToMemory(now.ticketCache, &logon->memoryCache)) {
            logon->memoryCache.clear();
            logon->sources.checkable = false;
            copyRefused = true;
        }
    } catch (const std::bad_alloc &) {
        if (logon != nullptr) {
            ReleaseLogonCredential(logon);
        }
        return SEC_E_INSUFFICIENT_MEMORY;
    }

    OM_uint32 minor = 0;
    time_t wallClock = ProviderWallClock();
    OM_uint32 major =
        AcquireFromStore(package, &logon->memoryCache, &logon->credential, lifetime, &minor);
    if (GSS_ERROR(major)) {
        TraceAcquisition(package, logon->sources, "no credentials acquired");
        logon->credential = GSS_C_NO_CREDENTIAL;
        ReleaseLogonCredential(logon);
        return MapGssStatus(major, minor, package->mech);
    }
    logon->expires = *lifetime == GSS_C_INDEFINITE ? 0 : wallClock + (time_t)*lifetime;
    bool keepable = logon->sources.checkable &&
                    (logon->expires == 0 || logon->expires - wallClock > lifetimeMargin);
    bool kept = keepable && AddKept(logon);
    TraceAcquisition(package, logon->sources,
                     kept ? (logon->memoryCache.empty() ? "acquired afresh, kept"
                                                        : "acquired afresh from a copy, kept")
                          : copyRefused ? "acquired afresh, not kept (the cache changed while it was copied)"
                          : !logon->sources.checkable ? "acquired afresh, not kept (unchecked source)"
                          : keepable ? "acquired afresh, not kept (the keep is full)"
                                     : "acquired afresh, not kept (close to expiry)");
    *credential = logon->credential;
    *logonOut = logon;
    return SEC_E_OK;
}

void ReturnLogonCredential(LogonCredential *logon)
{
    bool prepared = PrepareSweep();
    {
        Keep &keep = TheKeep();
        std::lock_guard<std::mutex> guard(keep.lock);
        if (logon->kept && ProviderMonotonicClock() - logon->acquired < keptStateMaximumAge) {
            logon->busy = false;
            EnsureSweep(keep, prepared);
            return;
        }
        if (logon->kept) {
            /* Aged out while lent: the sweep has passed it by. */
            for (size_t i = 0; i < keep.credentials.size(); ++i) {
                if (keep.credentials[i] == logon) {
                    keep.credentials[i] = keep.credentials.back();
                    keep.credentials.pop_back();
                    break;
                }
            }
            logon->kept = false;
        }
    }
    ReleaseLogonCredential(logon);
}

bool IsLogonCredentialKept(const LogonCredential *logon)
{
    Keep &keep = TheKeep();
    std::lock_guard<std::mutex> guard(keep.lock);
    return logon->kept;
}

unsigned long long LogonCredentialSerial(const LogonCredential *logon)
{
    return logon->serial;
}

bool IsInTheKeep(unsigned long long serial)
{
    Keep &keep = TheKeep();
    std::lock_guard<std::mutex> guard(keep.lock);
    for (const LogonCredential *kept : keep.credentials) {
        if (kept->serial == serial) {
            return true;
        }
    }
    return false;
}

TargetNameKeep *LogonTargetNames(const LogonCredential *logon)
{
    return logon->targetNames;
}
