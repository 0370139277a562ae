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
 */
#include "logoncredentials.h"
#include "ccachestate.h"
#include "krb5config.h"
#include "packagetable.h"
#include "providerclock.h"
#include "statusmap.h"
#include "targetnamekeep.h"
#include "trace.h"

#include <gssapi/gssapi_krb5.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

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
const long long clockStepMilliseconds = 100; /* a larger move of the wall clock is a step */

/* What one acquisition sees of a package's sources without reading any file's contents: the
 * variables, the configuration files' state, the ticket cache's name and, for a FILE cache,
 * its stat; the NTLM user file's stat. lookedAt is the wall clock before the first stat. */
struct Glance {
    bool usesTicketCache = false;
    bool usesNtlmFile = false;
    time_t lookedAt = 0;
    long long clockGap = 0; /* ProviderClockGapMilliseconds at the look */
    Variable ccacheVariable;
    Variable ntlmVariable;
    ConfigFilesState config;
    bool cacheNamed = false; /* the name is known without asking krb5 */
    std::string cacheName;
    bool cacheIsFile = false;
    FileState cacheFile;
    FileState ntlmFile;
};

/* Everything a package's default credentials come from, as seen at one acquisition: the glance
 * and, read in full, the ticket cache (principal, TGT) and the NTLM user file (a digest). */
struct Sources {
    bool checkable = false;
    bool usesTicketCache = false;
    bool usesNtlmFile = false;
    time_t lookedAt = 0;    /* of the last look that read the contents in full: not compared */
    long long clockGap = 0; /* at that look: not compared */
    Variable ccacheVariable;
    Variable ntlmVariable;
    ConfigFilesState config;
    TicketCacheState ticketCache;
    FileContentsState ntlmFile;

    bool operator==(const Sources &other) const
    {
        return checkable == other.checkable && ccacheVariable == other.ccacheVariable &&
               ntlmVariable == other.ntlmVariable && config == other.config &&
               ticketCache == other.ticketCache && ntlmFile == other.ntlmFile;
    }
};

/* The default cache's name when KRB5CCNAME is unset, as this thread last read it from krb5.conf,
 * with what the name's expansion depends on. */
struct DefaultNameMemo {
    bool valid = false;
    ConfigFilesState config;
    Variable tmpdir;
    uid_t uid = 0, euid = 0;
    std::string name;
};

thread_local DefaultNameMemo defaultNameMemo;

/* Whether the cache is one whose stat a glance can read (JudgeCacheType), and its path. */
bool IsFileCacheName(const std::string &name, std::string *path)
{
    size_t colon = name.find(':');
    std::string type = colon == std::string::npos ? "FILE" : name.substr(0, colon);
    if (JudgeCacheType(type) != CacheJudgement::ByStatSettled) {
        return false;
    }
    *path = colon == std::string::npos ? name : name.substr(colon + 1);
    return !path->empty();
}

Glance TakeGlance(const PackageEntry *package)
{
    Glance glance;
    glance.usesTicketCache = package->id != PackageNtlm;
    glance.usesNtlmFile = package->id != PackageKerberos;
    glance.lookedAt = ProviderFileTimeClock();
    glance.clockGap = ProviderClockGapMilliseconds();
    glance.config = ReadConfigFilesState();
    if (glance.usesTicketCache) {
        glance.ccacheVariable = Variable("KRB5CCNAME");
        if (glance.ccacheVariable.set) {
            glance.cacheNamed = true;
            glance.cacheName = glance.ccacheVariable.value;
        } else {
            const DefaultNameMemo &memo = defaultNameMemo;
            glance.cacheNamed = memo.valid && memo.config == glance.config &&
                                memo.tmpdir == Variable("TMPDIR") && memo.uid == getuid() &&
                                memo.euid == geteuid();
            if (glance.cacheNamed) {
                glance.cacheName = memo.name;
            }
        }
        std::string path;
        if (glance.cacheNamed && IsFileCacheName(glance.cacheName, &path)) {
            glance.cacheIsFile = true;
            glance.cacheFile = StatFile(path);
        }
    }
    if (glance.usesNtlmFile) {
        glance.ntlmVariable = Variable("NTLM_USER_FILE");
        if (glance.ntlmVariable.set && !glance.ntlmVariable.value.empty()) {
            glance.ntlmFile = StatFile(glance.ntlmVariable.value);
        }
    }
    return glance;
}

/* The glance completed: the ticket cache and the NTLM user file read in full. */
Sources ReadSources(const Glance &glance)
{
    Sources sources;
    sources.usesTicketCache = glance.usesTicketCache;
    sources.usesNtlmFile = glance.usesNtlmFile;
    sources.lookedAt = glance.lookedAt;
    sources.clockGap = glance.clockGap;
    sources.config = glance.config;
    sources.checkable = glance.config.complete;
    if (sources.usesTicketCache) {
        sources.ccacheVariable = glance.ccacheVariable;
        sources.ticketCache = ReadTicketCacheState(sources.ccacheVariable);
        sources.checkable = sources.checkable && sources.ticketCache.keepable;
        if (!sources.ccacheVariable.set && !sources.ticketCache.name.empty()) {
            DefaultNameMemo &memo = defaultNameMemo;
            memo.valid = true;
            memo.config = glance.config;
            memo.tmpdir = Variable("TMPDIR");
            memo.uid = getuid();
            memo.euid = geteuid();
            memo.name = sources.ticketCache.name;
        }
    }
    if (sources.usesNtlmFile) {
        sources.ntlmVariable = glance.ntlmVariable;
        if (sources.ntlmVariable.set && !sources.ntlmVariable.value.empty()) {
            sources.ntlmFile = ReadFileContentsState(sources.ntlmVariable.value);
        } else {
            sources.checkable = false;
        }
    }
    return sources;
}

/* Whether the glance alone vouches for the kept sources: everything it sees is as the last full
 * look saw it, each file was settled at that look (ccachestate.h), and the wall clock has not
 * been stepped since (a step back would let a later write carry an old change time). Caches of
 * other types than FILE have no stat that shows a change: only a full look vouches for them. */
bool GlanceVouchesFor(const Glance &glance, const Sources &kept)
{
    long long step = glance.clockGap - kept.clockGap;
    if (!kept.checkable || step > clockStepMilliseconds || step < -clockStepMilliseconds ||
        !(glance.config == kept.config)) {
        return false;
    }
    if (kept.usesTicketCache) {
        const TicketCacheState &cache = kept.ticketCache;
        if (!glance.cacheIsFile || !cache.isFile || !(glance.ccacheVariable == kept.ccacheVariable) ||
            glance.cacheName != cache.name || !(glance.cacheFile == cache.file) ||
            !IsSettledAt(cache.file, kept.lookedAt)) {
            return false;
        }
    }
    if (kept.usesNtlmFile) {
        if (!(glance.ntlmVariable == kept.ntlmVariable) || !(glance.ntlmFile == kept.ntlmFile.file) ||
            !IsSettledAt(kept.ntlmFile.file, kept.lookedAt)) {
            return false;
        }
    }
    return true;
}

/* Whether the glance shows that a source the kept credential was read from has changed or gone,
 * whichever package the credential is of: then no package may use it again. Another source (a
 * cache or file of another name) is no sign of a change: its credentials stay until they age. */
bool GlanceContradicts(const Glance &glance, const Sources &kept)
{
    if (glance.config.paths == kept.config.paths && !(glance.config == kept.config)) {
        return true;
    }
    if (glance.usesTicketCache && kept.usesTicketCache && glance.cacheIsFile &&
        kept.ticketCache.isFile && glance.cacheName == kept.ticketCache.name &&
        !(glance.cacheFile == kept.ticketCache.file)) {
        return true;
    }
    return glance.usesNtlmFile && kept.usesNtlmFile && glance.ntlmVariable == kept.ntlmVariable &&
           glance.ntlmVariable.set && !(glance.ntlmFile == kept.ntlmFile.file);
}

/* The same, for a full look. */
bool SourcesContradict(const Sources &now, const Sources &kept)
{
    if (now.config.paths == kept.config.paths && !(now.config == kept.config)) {
        return true;
    }
    if (now.usesTicketCache && kept.usesTicketCache && !now.ticketCache.name.empty() &&
        now.ticketCache.name == kept.ticketCache.name && !(now.ticketCache == kept.ticketCache)) {
        return true;
    }
    return now.usesNtlmFile && kept.usesNtlmFile && now.ntlmVariable == kept.ntlmVariable &&
           now.ntlmVariable.set && !(now.ntlmFile == kept.ntlmFile);
}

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
};

/* Never destroyed: credentials still kept at exit are not released behind GSSAPI's teardown. */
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
    {
        Keep &keep = TheKeep();
        std::lock_guard<std::mutex> guard(keep.lock);
        if (logon->kept) {
            logon->busy = false;
            return;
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
