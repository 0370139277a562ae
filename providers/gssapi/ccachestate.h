/*
 * What tells one logon's ticket cache from another, read without any lock that all threads
 * share, and the provider's own krb5 calls on ticket caches (ccachestate.cpp).
 */
#ifndef TQ_PROVIDER_GSSAPI_CCACHESTATE_H
#define TQ_PROVIDER_GSSAPI_CCACHESTATE_H

#include <sys/types.h>
#include <time.h>

#include <stdint.h>

#include <string>

/* An environment variable's value, with unset told apart from empty. */
struct Variable {
    bool set = false;
    std::string value;

    explicit Variable(const char *name);
    Variable() = default;
    bool operator==(const Variable &other) const
    {
        return set == other.set && value == other.value;
    }
};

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

/* The ticket cache a package's default credentials come from, as seen at one acquisition.
 *   FILE: the file's stat (MIT reads and rewrites it whole, so any change moves it).
 *   DIR, KEYRING, KCM (collections, or caches no stat can vouch for): the cache the name
 *     resolves to now (after kswitch, the new primary), its default principal, and its TGT,
 *     krbtgt/REALM@REALM of the principal's realm: times, flags and a keyed digest of the
 *     ticket's bytes (kinit, a renewal or a rewrite gives new bytes even within one second).
 *   Any other type (MEMORY, ...): not keepable. */
struct TicketCacheState {
    bool keepable = false;
    bool isFile = false;
    std::string name;     /* as named: KRB5CCNAME, or krb5.conf's default (expanded) */
    std::string fullName; /* the cache in use: "FILE:path", "DIR::path/tkt", "KCM:0:1", ... */
    FileState file;       /* FILE only */
    /* DIR, KEYRING, KCM: a cache with no principal (none made yet, kdestroy) is a state too */
    long error = 0; /* of the resolve or the principal; the rest is empty when set */
    std::string principal;
    int32_t authTime = 0, startTime = 0, endTime = 0, renewTill = 0;
    int32_t ticketFlags = 0;
    std::string ticketDigest; /* keyed with a key of this process's own: never the bytes */

    bool operator==(const TicketCacheState &other) const;
};

/* The state of the cache that KRB5CCNAME (as given) or else krb5.conf names. */
TicketCacheState ReadTicketCacheState(const Variable &ccacheVariable);

/* A private MEMORY copy of the cache (its full name), named in *memoryName; false when it has
 * no usable contents (the acquisition then reads the cache itself and reports what it finds). */
bool CopyCacheToMemory(const std::string &fullName, std::string *memoryName);

void DestroyMemoryCache(const std::string &memoryName);

#endif
