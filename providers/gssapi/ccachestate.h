/*
 * What tells one logon's sources from another (the ticket cache, the NTLM user file; the krb5
 * configuration files are krb5config.h), read without any lock that all threads share, and
 * the provider's own krb5 calls on ticket caches (ccachestate.cpp).
 */
#ifndef TQ_PROVIDER_GSSAPI_CCACHESTATE_H
#define TQ_PROVIDER_GSSAPI_CCACHESTATE_H

#include <sys/types.h>
#include <time.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "variable.h"

/* What stat() said about a file: its identity and version (modification and change time to the
 * nanosecond: a rewrite that puts the size and mtime back still moves the ctime), or the error. */
struct FileState {
    int error = 0;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    time_t modifiedSeconds = 0;
    long modifiedNanoseconds = 0;
    time_t changedSeconds = 0;
    long changedNanoseconds = 0;

    bool operator==(const FileState &other) const;
};

FileState StatFile(const std::string &path);

/* A file whose stat alone cannot vouch for its contents (whole-second times, an inode reused at
 * once): its stat and a keyed digest of its bytes. Files larger than 1 MiB, or unreadable, have
 * an empty digest and readable false. */
struct FileContentsState {
    FileState file;
    bool readable = false;
    std::string digest; /* keyed with a key of this process's own: never the bytes */

    bool operator==(const FileContentsState &other) const
    {
        return file == other.file && readable == other.readable && digest == other.digest;
    }
};

FileContentsState ReadFileContentsState(const std::string &path);

/* How long a file must have been left alone before a look for its stat alone to vouch for what
 * the look read of it, as git trusts its index ("racy git"): a write after the look gives the
 * file a change time no earlier than the look's second less the file system's granularity (2 s
 * on FAT) and the coarse clock's lag, so a change time older than that cannot come back with
 * the same stat. A file changed closer to the look is read again in full. */
const time_t settledSeconds = 3;

/* Whether the file, as stat() saw it, was settled at the look that began at lookedAt (the wall
 * clock read before the stat): missing, or last changed settledSeconds before. */
bool IsSettledAt(const FileState &file, time_t lookedAt);

/* The ticket cache a package's default credentials come from, as seen at one acquisition.
 *   Every keepable type: the cache the name resolves to now (for a collection after kswitch,
 *     the new primary), its default principal, and its TGT, krbtgt/REALM@REALM of the
 *     principal's realm: times, flags and a keyed digest of the ticket's bytes (kinit, a renewal
 *     or a rewrite gives new bytes even within one second). A cache with a principal but no TGT
 *     is not keepable.
 *   FILE, and DIR's file, in addition: the file's stat, which also shows service tickets
 *     stored after the TGT. The stat alone cannot tell another user's cache written in the same
 *     second on a file system of whole-second times, nor a kdestroy and kinit that reuse the
 *     inode: the principal and the TGT can.
 *   Any other type (MEMORY, ...): not keepable. */
struct TicketCacheState {
    bool keepable = false;
    bool isFile = false;
    std::string name;     /* as named: KRB5CCNAME, or krb5.conf's default (expanded) */
    std::string fullName; /* the cache in use: "FILE:path", "DIR::path/tkt", "KCM:0:1", ... */
    FileState file;       /* FILE and DIR only */
    /* a cache with no principal (none made yet, kdestroy) is a state too */
    long error = 0; /* of the resolve or the principal; the rest is empty when set */
    std::string principal;
    int32_t authTime = 0, startTime = 0, endTime = 0, renewTill = 0;
    int32_t ticketFlags = 0;
    std::string ticketDigest; /* keyed with a key of this process's own: never the bytes */

    bool operator==(const TicketCacheState &other) const;
};

/* How a ticket cache of a type (MIT's name for it: the text before the first colon, FILE when
 * there is none) is judged at each acquisition; docs/provider-status-table.md lists the same,
 * and a test holds the page to this. */
enum class CacheJudgement {
    NeverKept,       /* MEMORY and any other type: it changes without a trace outside the process */
    ByContents,      /* DIR, KEYRING, KCM: the primary's principal and TGT at every acquisition */
    ByStatSettled,   /* FILE: the file's stat alone while it is settled, else its contents too */
};
CacheJudgement JudgeCacheType(const std::string &type);

/* The state of the cache that KRB5CCNAME (as given) or else krb5.conf names. */
TicketCacheState ReadTicketCacheState(const Variable &ccacheVariable);

/* A private MEMORY copy of the cache the look saw (look.fullName), named in *memoryName. The
 * copy is judged by what it holds: false, and no copy, when it has no usable contents or its
 * principal or TGT is not the one the look saw (the cache was rewritten between the look and
 * the copy, or during it). The acquisition then reads the cache itself and keeps nothing. */
bool CopyCacheToMemory(const TicketCacheState &look, std::string *memoryName);

void DestroyMemoryCache(const std::string &memoryName);

#endif
