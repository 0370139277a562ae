/*
 * The glance and the full look at a package's sources, and the judgements of kept sources
 * (logonsources.h).
 */
#include "logonsources.h"
#include "providerclock.h"
#include "threadowned.h"

#include <unistd.h>

namespace {

const long long clockStepMilliseconds = 100; /* a larger move of the wall clock is a step */

/* The default cache's name when KRB5CCNAME is unset, as this thread last read it from krb5.conf,
 * with what the name's expansion depends on. */
struct DefaultNameMemo {
    bool valid = false;
    ConfigFilesState config;
    Variable tmpdir;
    uid_t uid = 0, euid = 0;
    std::string name;
};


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

} // namespace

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
            const DefaultNameMemo *memo = ThreadOwned<DefaultNameMemo>::Get();
            glance.cacheNamed = memo != nullptr && memo->valid && memo->config == glance.config &&
                                memo->tmpdir == Variable("TMPDIR") && memo->uid == getuid() &&
                                memo->euid == geteuid();
            if (glance.cacheNamed) {
                glance.cacheName = memo->name;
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
        DefaultNameMemo *memo = ThreadOwned<DefaultNameMemo>::Get();
        if (memo != nullptr && !sources.ccacheVariable.set && !sources.ticketCache.name.empty()) {
            memo->valid = true;
            memo->config = glance.config;
            memo->tmpdir = Variable("TMPDIR");
            memo->uid = getuid();
            memo->euid = geteuid();
            memo->name = sources.ticketCache.name;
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
