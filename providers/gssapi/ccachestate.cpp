/*
 * What tells one logon's ticket cache from another, and the provider's own krb5 calls on ticket
 * caches: the default cache's name, the state of the cache in use, the private in-memory copies.
 *
 * The checks run on the caller's thread, outside any lock that all threads share: a full look
 * at a FILE, DIR or KEYRING cache costs tens of microseconds, a KCM cache three requests to the
 * KCM server (milliseconds with sssd); a stat costs about a microsecond. Each call leases a krb5
 * context of its own (krb5lease.h).
 */
#include "ccachestate.h"
#include "krb5lease.h"

#include <krb5/krb5.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <vector>

bool FileState::operator==(const FileState &other) const
{
    return error == other.error && device == other.device && inode == other.inode &&
           size == other.size && modifiedSeconds == other.modifiedSeconds &&
           modifiedNanoseconds == other.modifiedNanoseconds &&
           changedSeconds == other.changedSeconds &&
           changedNanoseconds == other.changedNanoseconds;
}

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
    state.modifiedSeconds = info.st_mtim.tv_sec;
    state.modifiedNanoseconds = info.st_mtim.tv_nsec;
    state.changedSeconds = info.st_ctim.tv_sec;
    state.changedNanoseconds = info.st_ctim.tv_nsec;
    return state;
}

bool TicketCacheState::operator==(const TicketCacheState &other) const
{
    return keepable == other.keepable && isFile == other.isFile && name == other.name &&
           fullName == other.fullName && file == other.file && error == other.error &&
           principal == other.principal && authTime == other.authTime &&
           startTime == other.startTime && endTime == other.endTime &&
           renewTill == other.renewTill && ticketFlags == other.ticketFlags &&
           ticketDigest == other.ticketDigest;
}

namespace {

/* ---- the digest of a ticket's bytes --------------------------------------------------------- */

/* An HMAC key made once per process and never shown: the digests it makes tell one ticket from
 * another and give nothing that stands for the ticket elsewhere. */
struct DigestKey {
    bool made = false;
    krb5_keyblock key;
};

const krb5_keyusage digestUsage = 1030; /* a usage of the application range, for this only */

const DigestKey &TheDigestKey(krb5_context context)
{
    static DigestKey *digestKey = [context]() {
        DigestKey *made = new DigestKey;
        memset(&made->key, 0, sizeof made->key);
        made->made =
            krb5_c_make_random_key(context, ENCTYPE_AES128_CTS_HMAC_SHA1_96, &made->key) == 0;
        return made;
    }();
    return *digestKey;
}

bool DigestBytes(krb5_context context, const krb5_data &ticket, std::string *digest)
{
    const DigestKey &key = TheDigestKey(context);
    if (!key.made) {
        return false;
    }
    krb5_checksum checksum;
    memset(&checksum, 0, sizeof checksum);
    if (krb5_c_make_checksum(context, CKSUMTYPE_HMAC_SHA1_96_AES128, &key.key, digestUsage,
                             &ticket, &checksum) != 0) {
        return false;
    }
    bool done = true;
    try {
        digest->assign((const char *)checksum.contents, checksum.length);
    } catch (const std::bad_alloc &) {
        done = false;
    }
    krb5_free_checksum_contents(context, &checksum);
    return done;
}

/* ---- the cache in use ----------------------------------------------------------------------- */

/* The name of the default cache: KRB5CCNAME as given, or krb5.conf's (MIT expands it). */
bool DefaultCacheName(const Variable &ccacheVariable, std::string *name)
{
    if (ccacheVariable.set) {
        *name = ccacheVariable.value;
        return true;
    }
    Krb5Lease lease;
    krb5_context context = lease.context();
    if (context == nullptr || krb5_cc_set_default_name(context, nullptr) != 0) {
        return false;
    }
    const char *text = krb5_cc_default_name(context);
    if (text == nullptr) {
        return false;
    }
    *name = text;
    return true;
}

/* The cache the name resolves to now (for a collection, its primary), its principal and its TGT
 * into *state. A cache with a principal but no TGT of its realm (only service tickets) is not
 * keepable: a rewrite of it would not show. */
void ReadCacheContentsWith(krb5_context context, TicketCacheState *state)
{
    krb5_ccache cache = nullptr;
    krb5_principal principal = nullptr;
    krb5_principal tgs = nullptr;
    char *fullName = nullptr;
    char *principalName = nullptr;
    krb5_creds wanted;
    krb5_creds tgt;
    memset(&wanted, 0, sizeof wanted);
    memset(&tgt, 0, sizeof tgt);
    bool haveTgt = false;

    krb5_error_code code = krb5_cc_resolve(context, state->name.c_str(), &cache);
    if (code == 0) {
        code = krb5_cc_get_full_name(context, cache, &fullName);
    }
    if (code == 0) {
        state->fullName = fullName;
        /* A DIR cache is a FILE cache in a folder: its stat shows tickets stored after the TGT. */
        if (strncmp(fullName, "DIR::", 5) == 0) {
            state->file = StatFile(fullName + 5);
        }
        code = krb5_cc_get_principal(context, cache, &principal);
    }
    if (code == 0) {
        code = krb5_unparse_name(context, principal, &principalName);
    }
    if (code != 0) {
        state->error = code;
        state->keepable = true; /* no cache or no principal: the next kinit shows */
    } else {
        state->principal = principalName;
        const krb5_data &realm = principal->realm;
        if (krb5_build_principal_ext(context, &tgs, realm.length, realm.data, KRB5_TGS_NAME_SIZE,
                                     KRB5_TGS_NAME, realm.length, realm.data, 0) == 0) {
            wanted.client = principal;
            wanted.server = tgs;
            haveTgt = krb5_cc_retrieve_cred(context, cache, 0, &wanted, &tgt) == 0;
        }
        if (haveTgt && DigestBytes(context, tgt.ticket, &state->ticketDigest)) {
            state->authTime = tgt.times.authtime;
            state->startTime = tgt.times.starttime;
            state->endTime = tgt.times.endtime;
            state->renewTill = tgt.times.renew_till;
            state->ticketFlags = tgt.ticket_flags;
            state->keepable = true;
        }
    }
    if (haveTgt) {
        krb5_free_cred_contents(context, &tgt);
    }
    if (tgs != nullptr) {
        krb5_free_principal(context, tgs);
    }
    if (principalName != nullptr) {
        krb5_free_unparsed_name(context, principalName);
    }
    if (principal != nullptr) {
        krb5_free_principal(context, principal);
    }
    if (fullName != nullptr) {
        krb5_free_string(context, fullName);
    }
    if (cache != nullptr) {
        krb5_cc_close(context, cache);
    }
}

void ReadCacheContents(TicketCacheState *state)
{
    Krb5Lease lease;
    if (lease.context() != nullptr) {
        ReadCacheContentsWith(lease.context(), state);
    }
}

} // namespace

bool IsSettledAt(const FileState &file, time_t lookedAt)
{
    return file.error != 0 || file.changedSeconds <= lookedAt - settledSeconds;
}

FileContentsState ReadFileContentsState(const std::string &path)
{
    const off_t maximumSize = 1 << 20;
    FileContentsState state;
    state.file = StatFile(path);
    if (state.file.error != 0 || state.file.size > maximumSize) {
        return state;
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return state;
    }
    std::vector<char> bytes;
    bool read = true;
    try {
        bytes.resize((size_t)state.file.size + 1); /* a byte more shows a file that grew */
    } catch (const std::bad_alloc &) {
        read = false;
    }
    size_t length = 0;
    while (read && length < bytes.size()) {
        ssize_t got = ::read(fd, bytes.data() + length, bytes.size() - length);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            read = false;
        }
        if (got <= 0) {
            break;
        }
        length += (size_t)got;
    }
    close(fd);
    if (read && length <= (size_t)state.file.size) {
        Krb5Lease lease;
        krb5_data data = {0, (unsigned int)length, bytes.data()};
        state.readable =
            lease.context() != nullptr && DigestBytes(lease.context(), data, &state.digest);
    }
    /* The file holds passwords: the copy goes before the memory does. */
    if (!bytes.empty()) {
        explicit_bzero(bytes.data(), bytes.size());
    }
    return state;
}

TicketCacheState ReadTicketCacheState(const Variable &ccacheVariable)
{
    TicketCacheState state;
    if (!DefaultCacheName(ccacheVariable, &state.name) || state.name.empty()) {
        return state;
    }
    /* MIT's rule: the type is what comes before the first colon, FILE when there is none. */
    size_t colon = state.name.find(':');
    std::string type = colon == std::string::npos ? "FILE" : state.name.substr(0, colon);
    switch (JudgeCacheType(type)) {
    case CacheJudgement::ByStatSettled: {
        std::string path = colon == std::string::npos ? state.name : state.name.substr(colon + 1);
        if (!path.empty()) {
            state.isFile = true;
            state.file = StatFile(path);
            ReadCacheContents(&state);
            state.fullName = "FILE:" + path;
        }
        break;
    }
    case CacheJudgement::ByContents:
        ReadCacheContents(&state);
        break;
    case CacheJudgement::NeverKept:
        break;
    }
    return state;
}

CacheJudgement JudgeCacheType(const std::string &type)
{
    if (type == "FILE") {
        return CacheJudgement::ByStatSettled;
    }
    if (type == "DIR" || type == "KEYRING" || type == "KCM") {
        return CacheJudgement::ByContents;
    }
    return CacheJudgement::NeverKept;
}

bool CopyCacheToMemory(const TicketCacheState &look, std::string *memoryName)
{
    Krb5Lease lease;
    krb5_context context = lease.context();
    if (context == nullptr) {
        return false;
    }
    krb5_ccache source = nullptr;
    krb5_ccache memory = nullptr;
    krb5_principal principal = nullptr;
    krb5_error_code code = krb5_cc_new_unique(context, "MEMORY", nullptr, &memory);
    if (code == 0) {
        code = krb5_cc_resolve(context, look.fullName.c_str(), &source);
    }
    if (code == 0) {
        code = krb5_cc_get_principal(context, source, &principal);
    }
    if (code == 0) {
        code = krb5_cc_initialize(context, memory, principal);
    }
    if (code == 0) {
        code = krb5_cc_copy_creds(context, source, memory);
    }
    if (code == 0) {
        try {
            *memoryName = std::string("MEMORY:") + krb5_cc_get_name(context, memory);
        } catch (const std::bad_alloc &) {
            code = ENOMEM;
        }
    }
    if (code == 0) {
        /* What the copy holds, against what the look saw: the same principal and TGT. */
        TicketCacheState copy;
        try {
            copy.name = *memoryName;
            ReadCacheContentsWith(context, &copy);
        } catch (const std::bad_alloc &) {
            copy.error = ENOMEM;
        }
        if (copy.error != 0 || look.error != 0 || copy.principal != look.principal ||
            copy.ticketDigest.empty() || copy.ticketDigest != look.ticketDigest ||
            copy.authTime != look.authTime || copy.startTime != look.startTime ||
            copy.endTime != look.endTime || copy.renewTill != look.renewTill ||
            copy.ticketFlags != look.ticketFlags) {
            code = KRB5_CC_NOTFOUND;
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
    if (source != nullptr) {
        krb5_cc_close(context, source);
    }
    return code == 0;
}

void DestroyMemoryCache(const std::string &memoryName)
{
    Krb5Lease lease;
    krb5_context context = lease.context();
    krb5_ccache cache = nullptr;
    if (context != nullptr && krb5_cc_resolve(context, memoryName.c_str(), &cache) == 0) {
        krb5_cc_destroy(context, cache);
    }
}
