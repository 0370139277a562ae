/*
 * Target names kept with a credential: the mechanism name of each target a credential's
 * contexts were made for, so that the next context for the same target does not import and
 * canonicalize it again (for krb5 each import, and each release of a mechanism name, makes a
 * krb5 context of its own: together about a fifth of a Kerberos logon's client time).
 *
 * A kept name is keyed by the exact target string as the caller gave it and the package, and it
 * lives at most as long as the keep's owner, the credential (for the current logon's default
 * credentials, the kept credential that handles borrow one after another), and never longer
 * than keptStateMaximumAge. What else the name depends on is the krb5 configuration (a
 * [domain_realm] entry names the realm): every borrow reads the configuration files' state
 * (KRB5_CONFIG's value, each file's stat and those of the files they include, a few
 * microseconds), and a change drops every kept name, those lent out when they come back. A
 * kept name is lent to one context
 * at a time; a second context for the same target
 * while the first lives makes a name of its own (kept beside the first while there is room), so
 * that no two threads ever step with one gss_name_t at once. A name the mechanism refuses to
 * canonicalize is not kept: its first step fails as it always did. A Negotiate name is kept in
 * its krb5 form together with its plain form (targetname.cpp), lent and released together. The
 * krb5 form is made when a kept name is borrowed the second time: making it costs about as many
 * krb5 contexts as it saves one logon, so a name that serves one context alone stays plain. Once
 * a context had to take the plain one (krb5 could not serve the target with the krb5 form), later
 * contexts are lent the plain one alone, so that the failing try is not made at every logon.
 */
#include "targetnamekeep.h"
#include "krb5config.h"
#include "packagetable.h"
#include "providerclock.h"
#include "targetname.h"

#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

const size_t maximumKeptNames = 16; /* per credential; beyond that, names are made per context */

struct KeptName {
    std::basic_string<SEC_WCHAR> target;
    const PackageEntry *package;
    gss_name_t name;
    gss_name_t plain; /* for Negotiate's krb5 form: the plain name, for a fallback to NTLM */
    bool plainOnly;   /* lend plain alone: the krb5 form did not serve this target */
    bool formTried;   /* the krb5 form was made, or could not be */
    bool lent;
    bool stale; /* dropped while lent: released when it comes back */
    std::chrono::steady_clock::time_point made;
};

} // namespace

struct TargetNameKeep {
    std::mutex lock;
    std::vector<KeptName> names;
    ConfigFilesState config; /* what the kept names were made under */
    size_t generation = 0;   /* of config: one more at each change */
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
    for (KeptName &kept : keep->names) {
        ReleaseTargetNames(&kept.name, &kept.plain);
    }
    delete keep;
}

void ReleaseTargetNames(gss_name_t *name, gss_name_t *plain)
{
    OM_uint32 minor = 0;
    if (*name != GSS_C_NO_NAME) {
        gss_release_name(&minor, name);
    }
    if (*plain != GSS_C_NO_NAME) {
        gss_release_name(&minor, plain);
    }
}

static size_t TargetLength(const SEC_WCHAR *target)
{
    size_t length = 0;
    while (target[length] != 0) {
        ++length;
    }
    return length;
}

/* Drops the names made under another configuration, or too long ago; lent ones are marked and
 * go when they are given back. Under the keep's lock. */
static void DropStaleNames(TargetNameKeep *keep, ConfigFilesState &&config,
                           std::chrono::steady_clock::time_point now)
{
    bool changed = !(keep->config == config);
    if (changed) {
        keep->config = std::move(config);
        ++keep->generation;
    }
    for (size_t i = 0; i < keep->names.size();) {
        KeptName &entry = keep->names[i];
        if (changed || now - entry.made >= keptStateMaximumAge) {
            entry.stale = true;
        }
        if (entry.stale && !entry.lent) {
            ReleaseTargetNames(&entry.name, &entry.plain);
            keep->names[i] = std::move(keep->names.back());
            keep->names.pop_back();
        } else {
            ++i;
        }
    }
}

SECURITY_STATUS BorrowTargetName(TargetNameKeep *keep, const SEC_WCHAR *target,
                                 const PackageEntry *package, gss_name_t *name,
                                 gss_name_t *plain, bool *kept)
{
    *name = GSS_C_NO_NAME;
    *plain = GSS_C_NO_NAME;
    *kept = false;
    bool keyed = keep != nullptr && target != nullptr && target[0] != 0;
    size_t length = keyed ? TargetLength(target) : 0;
    ConfigFilesState config;
    if (keyed) {
        try {
            config = ReadConfigFilesState();
        } catch (const std::bad_alloc &) {
            keyed = false; /* the context makes a name of its own, as without a keep */
        }
    }
    size_t generation = 0;
    if (keyed) {
        std::lock_guard<std::mutex> guard(keep->lock);
        DropStaleNames(keep, std::move(config), ProviderMonotonicClock());
        generation = keep->generation;
        for (KeptName &entry : keep->names) {
            /* a stale name is always lent: the idle ones went above */
            if (!entry.lent && entry.package == package && entry.target.size() == length &&
                entry.target.compare(0, length, target, length) == 0) {
                if (!entry.formTried) {
                    entry.formTried = true;
                    gss_name_t kerberos = GSS_C_NO_NAME;
                    if (MakeSpnegoKerberosName(package, entry.name, &kerberos)) {
                        entry.plain = entry.name;
                        entry.name = kerberos;
                    }
                }
                entry.lent = true;
                *name = entry.plainOnly ? entry.plain : entry.name;
                *plain = entry.plainOnly ? GSS_C_NO_NAME : entry.plain;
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
    /* A configuration that changed while the name was made leaves it the context's own. */
    if (!canonical || keep->names.size() >= maximumKeptNames || keep->generation != generation) {
        return SEC_E_OK;
    }
    try {
        keep->names.push_back(KeptName{std::basic_string<SEC_WCHAR>(target, length), package,
                                       made, GSS_C_NO_NAME, false,
                                       package->id != PackageNegotiate, true, false,
                                       ProviderMonotonicClock()});
    } catch (const std::bad_alloc &) {
        return SEC_E_OK; /* the context owns the name, as without a keep */
    }
    *kept = true;
    return SEC_E_OK;
}

void ReturnTargetName(TargetNameKeep *keep, gss_name_t name)
{
    std::lock_guard<std::mutex> guard(keep->lock);
    for (size_t i = 0; i < keep->names.size(); ++i) {
        KeptName &entry = keep->names[i];
        if (entry.name == name || (entry.plainOnly && entry.plain == name)) {
            entry.lent = false;
            if (entry.stale) {
                ReleaseTargetNames(&entry.name, &entry.plain);
                keep->names[i] = std::move(keep->names.back());
                keep->names.pop_back();
            }
            return;
        }
    }
}

void PreferPlainTargetName(TargetNameKeep *keep, gss_name_t name)
{
    std::lock_guard<std::mutex> guard(keep->lock);
    for (KeptName &entry : keep->names) {
        if (entry.name == name && entry.plain != GSS_C_NO_NAME) {
            entry.plainOnly = true;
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
