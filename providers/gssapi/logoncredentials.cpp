/*
 * The current logon's credentials, kept between handles as a Windows logon session keeps them:
 * a new handle on a package's default credentials borrows a GSS credential acquired earlier
 * while everything it came from is unchanged. Each acquisition looks again at
 *   - the values of KRB5CCNAME, NTLM_USER_FILE and KRB5_CONFIG;
 *   - the FILE ticket cache and the NTLM user file: device, inode, size, mtime to the
 *     nanosecond (or that the file is missing);
 *   - the credential's remaining lifetime, less a margin, and its age.
 * A ticket cache that a stat cannot vouch for (KEYRING, KCM, DIR, MEMORY, ...) and an unset
 * NTLM_USER_FILE (gss-ntlmssp then asks winbind) are never kept: such credentials are acquired
 * for every handle, as before.
 *
 * A kept credential belongs to one live handle at a time (with the contexts made from it), so
 * no two threads step on it at once: MIT holds a credential's lock through a whole step. There
 * are as many kept credentials as handles live at once, up to a bound.
 *
 * Kerberos credentials are made from a private in-memory copy of the FILE cache: steps read the
 * copy instead of the file (MIT reads the cache several times per step), and the service tickets
 * they obtain stay in the copy, as they stay in a Windows logon session. kinit, kdestroy or a
 * renewal change the file's stat, and the next acquisition makes a new copy.
 *
 * SPNEGO is acquired as before, with the whole default store; only the Kerberos part is pointed
 * at the copy (a store holding just the ccache would silently leave NTLM out).
 */
#include "provider.h"

#include <gssapi/gssapi_krb5.h>
#include <krb5/krb5.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <new>
#include <string>
#include <vector>

namespace {

const time_t lifetimeMargin = 120;          /* seconds a kept ticket must still have */
const std::chrono::seconds maximumAge(300); /* then it is acquired again anyway */
const size_t maximumKeptPerPackage = 64;    /* beyond that, handles get credentials of their own */

/* What stat() said about a file: its identity and version, or the error. */
struct FileState {
    int error = 0;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    time_t seconds = 0;
    long nanoseconds = 0;

    bool operator==(const FileState &other) const
    {
        return error == other.error && device == other.device && inode == other.inode &&
               size == other.size && seconds == other.seconds &&
               nanoseconds == other.nanoseconds;
    }
};

FileState StatFile(const std::string &path)
{
    FileState state;
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        state.error = errno != 0 ? errno : EIO;
        return state;
    }
    state.device = info.st_dev;
    state.inode = info.st_ino;
    state.size = info.st_size;
    state.seconds = info.st_mtim.tv_sec;
    state.nanoseconds = info.st_mtim.tv_nsec;
    return state;
}

/* An environment variable's value, with unset told apart from empty. */
struct Variable {
    bool set = false;
    std::string value;

    explicit Variable(const char *name)
    {
        const char *text = getenv(name);
        set = text != nullptr;
        value = set ? text : "";
    }
    Variable() = default;
    bool operator==(const Variable &other) const
    {
        return set == other.set && value == other.value;
    }
};

/* Everything a package's default credentials come from, as seen at one acquisition. */
struct Sources {
    bool checkable = false;
    bool usesTicketCache = false;
    bool usesNtlmFile = false;
    Variable ccacheVariable;
    Variable ntlmVariable;
    Variable configVariable;
    std::string ccachePath; /* the FILE cache in use (KRB5CCNAME or krb5.conf's default) */
    FileState ccache;
    FileState ntlmFile;

    bool operator==(const Sources &other) const
    {
        return checkable == other.checkable && ccacheVariable == other.ccacheVariable &&
               ntlmVariable == other.ntlmVariable && configVariable == other.configVariable &&
               ccachePath == other.ccachePath && ccache == other.ccache &&
               ntlmFile == other.ntlmFile;
    }
};

/* One krb5 context for the whole process, for the provider's own krb5 calls: the default
 * cache's name and the in-memory copies. MIT's profile code looks at krb5.conf again (at most
 * once a second) on each lookup, so a changed file is still read; another KRB5_CONFIG value
 * gets a new context. A krb5 context serves one thread at a time: the lock. */
struct HeldKrb5Context {
    std::mutex lock;
    krb5_context context = nullptr;
    Variable config;
};

HeldKrb5Context &TheKrb5Context()
{
    static HeldKrb5Context *held = new HeldKrb5Context;
    return *held;
}

/* The held context, valid for the current KRB5_CONFIG; call with the lock held. */
krb5_context CurrentKrb5Context(HeldKrb5Context &held)
{
    Variable config("KRB5_CONFIG");
    if (held.context != nullptr && !(held.config == config)) {
        krb5_free_context(held.context);
        held.context = nullptr;
    }
    if (held.context == nullptr && krb5_init_context(&held.context) != 0) {
        held.context = nullptr;
        return nullptr;
    }
    held.config = config;
    return held.context;
}

/* The path of the default ticket cache when it is a FILE cache; false for any other type. */
bool DefaultCachePath(const Variable &ccacheVariable, std::string *path)
{
    std::string name;
    if (ccacheVariable.set) {
        name = ccacheVariable.value;
    } else {
        HeldKrb5Context &held = TheKrb5Context();
        std::lock_guard<std::mutex> guard(held.lock);
        krb5_context context = CurrentKrb5Context(held);
        if (context == nullptr || krb5_cc_set_default_name(context, nullptr) != 0) {
            return false;
        }
        const char *text = krb5_cc_default_name(context);
        if (text == nullptr) {
            return false;
        }
        name = text;
    }
    /* MIT's rule: the type is what comes before the first colon, FILE when there is none. */
    size_t colon = name.find(':');
    if (colon == std::string::npos) {
        *path = name;
    } else if (name.compare(0, colon, "FILE") == 0) {
        *path = name.substr(colon + 1);
    } else {
        return false;
    }
    return !path->empty();
}

Sources ReadSources(const PackageEntry *package)
{
    Sources sources;
    sources.usesTicketCache = package->id != PackageNtlm;
    sources.usesNtlmFile = package->id != PackageKerberos;
    sources.configVariable = Variable("KRB5_CONFIG");
    sources.checkable = true;
    if (sources.usesTicketCache) {
        sources.ccacheVariable = Variable("KRB5CCNAME");
        if (DefaultCachePath(sources.ccacheVariable, &sources.ccachePath)) {
            sources.ccache = StatFile(sources.ccachePath);
        } else {
            sources.checkable = false;
        }
    }
    if (sources.usesNtlmFile) {
        sources.ntlmVariable = Variable("NTLM_USER_FILE");
        if (sources.ntlmVariable.set && !sources.ntlmVariable.value.empty()) {
            sources.ntlmFile = StatFile(sources.ntlmVariable.value);
        } else {
            sources.checkable = false;
        }
    }
    return sources;
}

/* A private MEMORY copy of the FILE cache, named in *name; false when the file has no usable
 * cache (the acquisition then reads the file itself and reports what it finds). */
bool CopyCacheToMemory(const std::string &path, std::string *name)
{
    HeldKrb5Context &held = TheKrb5Context();
    std::lock_guard<std::mutex> guard(held.lock);
    krb5_context context = CurrentKrb5Context(held);
    if (context == nullptr) {
        return false;
    }
    krb5_ccache file = nullptr;
    krb5_ccache memory = nullptr;
    krb5_principal principal = nullptr;
    std::string fileName = "FILE:" + path;
    krb5_error_code code = krb5_cc_resolve(context, fileName.c_str(), &file);
    if (code == 0) {
        code = krb5_cc_get_principal(context, file, &principal);
    }
    if (code == 0) {
        code = krb5_cc_new_unique(context, "MEMORY", nullptr, &memory);
    }
    if (code == 0) {
        code = krb5_cc_initialize(context, memory, principal);
    }
    if (code == 0) {
        code = krb5_cc_copy_creds(context, file, memory);
    }
    if (code == 0) {
        try {
            *name = std::string("MEMORY:") + krb5_cc_get_name(context, memory);
        } catch (const std::bad_alloc &) {
            code = ENOMEM;
        }
    }
    if (memory != nullptr) {
        /* Closing a MEMORY cache keeps its contents for the name; destroying removes them. */
        if (code == 0) {
            krb5_cc_close(context, memory);
        } else {
            krb5_cc_destroy(context, memory);
        }
    }
    if (principal != nullptr) {
        krb5_free_principal(context, principal);
    }
    if (file != nullptr) {
        krb5_cc_close(context, file);
    }
    return code == 0;
}

void DestroyMemoryCache(const std::string &name)
{
    HeldKrb5Context &held = TheKrb5Context();
    std::lock_guard<std::mutex> guard(held.lock);
    krb5_context context = CurrentKrb5Context(held);
    krb5_ccache cache = nullptr;
    if (context != nullptr && krb5_cc_resolve(context, name.c_str(), &cache) == 0) {
        krb5_cc_destroy(context, cache);
    }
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
};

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
    OM_uint32 minor = 0;
    if (logon->credential != GSS_C_NO_CREDENTIAL) {
        gss_release_cred(&minor, &logon->credential);
    }
    if (!logon->memoryCache.empty()) {
        DestroyMemoryCache(logon->memoryCache);
    }
    delete logon;
}

bool StillValid(const LogonCredential *logon, const Sources &now, time_t wallClock,
                std::chrono::steady_clock::time_point monotonic)
{
    return logon->sources == now && monotonic - logon->acquired < maximumAge &&
           (logon->expires == 0 || logon->expires - wallClock > lifetimeMargin);
}

/* An idle kept credential of the package that is still valid, now lent out; the idle ones that
 * are no longer valid go to *stale for the caller to release outside the lock. */
LogonCredential *BorrowKept(const PackageEntry *package, const Sources &now,
                            std::vector<LogonCredential *> *stale)
{
    time_t wallClock = time(nullptr);
    auto monotonic = std::chrono::steady_clock::now();
    Keep &keep = TheKeep();
    std::lock_guard<std::mutex> guard(keep.lock);
    LogonCredential *found = nullptr;
    for (size_t i = 0; i < keep.credentials.size();) {
        LogonCredential *logon = keep.credentials[i];
        if (logon->package != package || logon->busy) {
            ++i;
        } else if (!StillValid(logon, now, wallClock, monotonic)) {
            stale->push_back(logon); /* reserved by the caller: cannot throw */
            keep.credentials[i] = keep.credentials.back();
            keep.credentials.pop_back();
        } else {
            if (found == nullptr) {
                found = logon;
                found->busy = true;
            }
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
 * process sets one). When the name cannot be set, the copy is dropped and the file is read. */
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

} // namespace

SECURITY_STATUS AcquireLogonCredential(const PackageEntry *package, gss_cred_id_t *credential,
                                       OM_uint32 *lifetime, LogonCredential **logonOut)
{
    *credential = GSS_C_NO_CREDENTIAL;
    *logonOut = nullptr;
    LogonCredential *logon = nullptr;
    try {
        Sources now = ReadSources(package);
        if (now.checkable) {
            std::vector<LogonCredential *> stale;
            stale.reserve(maximumKeptPerPackage);
            logon = BorrowKept(package, now, &stale);
            for (LogonCredential *old : stale) {
                ReleaseLogonCredential(old);
            }
            if (logon != nullptr) {
                time_t wallClock = time(nullptr);
                *lifetime = logon->expires == 0 ? GSS_C_INDEFINITE
                                                : (OM_uint32)(logon->expires - wallClock);
                *credential = logon->credential;
                *logonOut = logon;
                return SEC_E_OK;
            }
        }
        logon = new LogonCredential{package, GSS_C_NO_CREDENTIAL, std::string(), now,
                                    std::chrono::steady_clock::now(), 0, false, false};
        /* The stat above was taken first: a cache rewritten while it is copied is copied
         * again at the next acquisition. */
        if (now.checkable && now.usesTicketCache && now.ccache.error == 0 &&
            !CopyCacheToMemory(now.ccachePath, &logon->memoryCache)) {
            logon->memoryCache.clear();
        }
    } catch (const std::bad_alloc &) {
        if (logon != nullptr) {
            ReleaseLogonCredential(logon);
        }
        return SEC_E_INSUFFICIENT_MEMORY;
    }

    OM_uint32 minor = 0;
    time_t wallClock = time(nullptr);
    OM_uint32 major =
        AcquireFromStore(package, &logon->memoryCache, &logon->credential, lifetime, &minor);
    if (GSS_ERROR(major)) {
        logon->credential = GSS_C_NO_CREDENTIAL;
        ReleaseLogonCredential(logon);
        return MapGssStatus(major, minor, package->mech);
    }
    logon->expires = *lifetime == GSS_C_INDEFINITE ? 0 : wallClock + (time_t)*lifetime;
    bool keepable = logon->sources.checkable &&
                    (logon->expires == 0 || logon->expires - wallClock > lifetimeMargin);
    if (keepable) {
        AddKept(logon);
    }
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
