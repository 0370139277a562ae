/*
 * Target names kept with a credential: the mechanism name of each target a credential's
 * contexts were made for, so that the next context for the same target does not import and
 * canonicalize it again (for krb5 each import, and each release of a mechanism name, makes a
 * krb5 context of its own: together about a fifth of a Kerberos logon's client time).
 *
 * A kept name is keyed by the exact target string as the caller gave it and the package, and it
 * lives as long as the keep's owner, the credential (for the current logon's default
 * credentials, the kept credential that handles borrow one after another). What else the name
 * depends on is krb5.conf: a kept name follows a change of it when its credential is acquired
 * anew. A kept name is lent to one context at a time; a second context for the same target
 * while the first lives makes a name of its own (kept beside the first while there is room), so
 * that no two threads ever step with one gss_name_t at once. A name the mechanism refuses to
 * canonicalize is not kept: its first step fails as it always did.
 */
#include "provider.h"

#include <new>
#include <string>
#include <vector>

namespace {

const size_t maximumKeptNames = 16; /* per credential; beyond that, names are made per context */

struct KeptName {
    std::basic_string<SEC_WCHAR> target;
    const PackageEntry *package;
    gss_name_t name;
    bool lent;
};

} // namespace

struct TargetNameKeep {
    std::mutex lock;
    std::vector<KeptName> names;
    size_t made = 0; /* names imported for this keep's contexts, kept or not (tests read it) */
};

TargetNameKeep *CreateTargetNameKeep()
{
    return new (std::nothrow) TargetNameKeep;
}

void ReleaseTargetNameKeep(TargetNameKeep *keep)
{
    if (keep == nullptr) {
        return;
    }
    OM_uint32 minor = 0;
    for (KeptName &kept : keep->names) {
        gss_release_name(&minor, &kept.name);
    }
    delete keep;
}

static size_t TargetLength(const SEC_WCHAR *target)
{
    size_t length = 0;
    while (target[length] != 0) {
        ++length;
    }
    return length;
}

SECURITY_STATUS BorrowTargetName(TargetNameKeep *keep, const SEC_WCHAR *target,
                                 const PackageEntry *package, gss_name_t *name, bool *kept)
{
    *name = GSS_C_NO_NAME;
    *kept = false;
    bool keyed = keep != nullptr && target != nullptr && target[0] != 0;
    size_t length = keyed ? TargetLength(target) : 0;
    if (keyed) {
        std::lock_guard<std::mutex> guard(keep->lock);
        for (KeptName &entry : keep->names) {
            if (!entry.lent && entry.package == package && entry.target.size() == length &&
                entry.target.compare(0, length, target, length) == 0) {
                entry.lent = true;
                *name = entry.name;
                *kept = true;
                return SEC_E_OK;
            }
        }
    }
    gss_name_t made = GSS_C_NO_NAME;
    SECURITY_STATUS status = ImportTargetName(target, package, &made);
    if (status != SEC_E_OK) {
        return status;
    }
    bool canonical = CanonicalizeTargetName(package, &made);
    *name = made;
    if (!keyed) {
        return SEC_E_OK;
    }
    std::lock_guard<std::mutex> guard(keep->lock);
    ++keep->made;
    if (!canonical || keep->names.size() >= maximumKeptNames) {
        return SEC_E_OK;
    }
    try {
        keep->names.push_back(KeptName{std::basic_string<SEC_WCHAR>(target, length), package,
                                       made, true});
    } catch (const std::bad_alloc &) {
        return SEC_E_OK; /* the context owns the name, as without a keep */
    }
    *kept = true;
    return SEC_E_OK;
}

void ReturnTargetName(TargetNameKeep *keep, gss_name_t name)
{
    std::lock_guard<std::mutex> guard(keep->lock);
    for (KeptName &entry : keep->names) {
        if (entry.name == name) {
            entry.lent = false;
            return;
        }
    }
}

size_t TargetNamesMade(TargetNameKeep *keep)
{
    std::lock_guard<std::mutex> guard(keep->lock);
    return keep->made;
}

size_t TargetNamesKept(TargetNameKeep *keep)
{
    std::lock_guard<std::mutex> guard(keep->lock);
    return keep->names.size();
}
