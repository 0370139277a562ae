/*
 * The loopback realm the provider tests run against, started once for the whole program by
 * main() (realmfixture.cpp), the private KCM server started for the first case that needs one,
 * and the environment changes single cases make. The program runs in a session keyring and a
 * user namespace of its own, so that its KEYRING caches (session and persistent) are its own.
 */
#ifndef TQ_PROVIDERTESTS_REALMFIXTURE_H
#define TQ_PROVIDERTESTS_REALMFIXTURE_H

#include <string>

struct RealmInfo {
    std::string directory; /* the realm's folder, as realm.sh start made it */
    std::string realm;     /* TQTEST.LOOPBACK */
    std::string ntlmUser;  /* "TQTEST\<current user>" */
};

const RealmInfo &TheRealm();

/* realm.sh with the realm's folder; true when it exits 0. */
bool RunRealmScript(const std::string &command, const std::string &arguments = "");

/* Sets (or, with a null value, unsets) a variable until the end of the scope. */
struct ScopedEnvironment {
    std::string name;
    bool hadValue;
    std::string oldValue;
    ScopedEnvironment(const char *variable, const char *value);
    ~ScopedEnvironment();
};

/* The krb5.conf that points the library at the program's own sssd_kcm (ccache.sh start-kcm),
 * started at the first call; empty when it could not start. */
const std::string &KcmConfig();

/* The folder of an ext4 file system with whole-second times, mounted in the program's own mount
 * namespace (it runs as root); empty when it could not be made. */
const std::string &WholeSecondFolder();

/* The program run with this first argument is the probe of a process with AT_SECURE set (a
 * copy of the program with a file capability, run as another user): RunSecureProbe prints what
 * the provider and MIT each do there (secureprobe.cpp). */
const char *const secureProbeArgument = "--secure-environment-probe";
int RunSecureProbe();

/* The program run with this first argument is the probe of the service principal each
 * dns_canonicalize_hostname setting leads to, under nss_wrapper (canonicalprobe.cpp). */
const char *const canonicalNameProbeArgument = "--canonical-name-probe";
int RunCanonicalNameProbe();
/* The krb5.conf of KRB5_CONFIG with dns_canonicalize_hostname = setting, as a file beside it. */
std::string WriteCanonicalizeConfig(const std::string &setting);

/* A path in the realm's folder that does not exist. */
std::string MissingFile(const char *name);

#endif
