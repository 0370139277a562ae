/*
 * What a package's default credentials come from, as one acquisition sees them
 * (logonsources.cpp): a glance at the variables and the files' stats, the full look at the
 * ticket cache's and the NTLM user file's contents, and the judgements of kept sources that
 * the keep of logon credentials makes with them.
 */
#ifndef TQ_PROVIDER_GSSAPI_LOGONSOURCES_H
#define TQ_PROVIDER_GSSAPI_LOGONSOURCES_H

#include "ccachestate.h"
#include "krb5config.h"
#include "packagetable.h"
#include "variable.h"

#include <time.h>

#include <string>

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

/* What the package's sources look like now at a glance: the variables and every stat, no
 * file's contents. */
Glance TakeGlance(const PackageEntry *package);

/* The glance completed: the ticket cache and the NTLM user file read in full. */
Sources ReadSources(const Glance &glance);

/* Whether the glance alone vouches for the kept sources: everything it sees is as the last full
 * look saw it, each file was settled at that look (IsSettledAt), and the wall clock has not been
 * stepped since (a step back would let a later write carry an old change time). Caches of other
 * types than FILE have no stat that shows a change: only a full look vouches for them. */
bool GlanceVouchesFor(const Glance &glance, const Sources &kept);

/* Whether the look shows that a source the kept sources were read from has changed or gone
 * (whichever package they are of). Another source (a cache or file of another name) is no sign
 * of a change. */
bool GlanceContradicts(const Glance &glance, const Sources &kept);
bool SourcesContradict(const Sources &now, const Sources &kept);

#endif
