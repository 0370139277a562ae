/*
 * main() of the provider tests: the program again in a user namespace and a session keyring of
 * its own, a private realm in a fresh temporary folder, its variables put into this process
 * before any GSS call, alice's ticket in its cache, and the KDC (and the KCM server, when a case
 * started one) stopped again however the run ends (a crash included).
 */
#include "realmfixture.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#ifndef REALM_SCRIPT
#error "REALM_SCRIPT names testbed/fixtures/realm.sh"
#endif
#ifndef CCACHE_SCRIPT
#error "CCACHE_SCRIPT names testbed/fixtures/ccache.sh"
#endif

static RealmInfo realmInfo;
static char kdcPidPath[4096];
static char kcmPidPath[4096];
static std::string kcmConfig;
static bool kcmTried = false;

const RealmInfo &TheRealm()
{
    return realmInfo;
}

bool RunRealmScript(const std::string &command, const std::string &arguments)
{
    std::string line = std::string("bash '") + REALM_SCRIPT + "' " + command + " '" +
                       realmInfo.directory + "' " + arguments;
    return system(line.c_str()) == 0;
}

ScopedEnvironment::ScopedEnvironment(const char *variable, const char *value) : name(variable)
{
    const char *old = getenv(variable);
    hadValue = old != nullptr;
    oldValue = old != nullptr ? old : "";
    if (value != nullptr) {
        setenv(variable, value, 1);
    } else {
        unsetenv(variable);
    }
}

ScopedEnvironment::~ScopedEnvironment()
{
    if (hadValue) {
        setenv(name.c_str(), oldValue.c_str(), 1);
    } else {
        unsetenv(name.c_str());
    }
}

static std::string KcmDirectory()
{
    return realmInfo.directory + "/kcm";
}

const std::string &KcmConfig()
{
    if (!kcmTried) {
        kcmTried = true;
        std::string line = std::string("bash '") + CCACHE_SCRIPT + "' start-kcm '" +
                           KcmDirectory() + "' '" + getenv("KRB5_CONFIG") + "'";
        if (system(line.c_str()) == 0) {
            kcmConfig = KcmDirectory() + "/krb5.conf";
        }
    }
    return kcmConfig;
}

static void StopKcm()
{
    if (kcmTried) {
        std::string line =
            std::string("bash '") + CCACHE_SCRIPT + "' stop-kcm '" + KcmDirectory() + "'";
        if (system(line.c_str()) != 0) {
            fprintf(stderr, "the KCM server did not stop\n");
        }
    }
}

std::string MissingFile(const char *name)
{
    return "FILE:" + realmInfo.directory + "/missing-" + name;
}

/* Lines "export NAME='value'" of env.sh into this process. */
static bool LoadRealmEnvironment(const std::string &path)
{
    std::ifstream file(path);
    std::string line;
    int count = 0;
    while (std::getline(file, line)) {
        const std::string prefix = "export ";
        size_t equals = line.find('=');
        if (line.compare(0, prefix.size(), prefix) != 0 || equals == std::string::npos) {
            continue;
        }
        std::string name = line.substr(prefix.size(), equals - prefix.size());
        std::string value = line.substr(equals + 1);
        if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
            value = value.substr(1, value.size() - 2);
        }
        setenv(name.c_str(), value.c_str(), 1);
        ++count;
    }
    return count > 0;
}

/* The pid on the first line of a file, with only async-signal-safe calls; 0 when none. */
static pid_t ReadPidFile(const char *path)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
        return 0;
    }
    char text[32];
    ssize_t length = read(fd, text, sizeof text - 1);
    close(fd);
    if (length <= 0) {
        return 0;
    }
    text[length] = 0;
    return (pid_t)strtol(text, nullptr, 10); /* not listed as safe, but reentrant */
}

/* A dying test program still stops its KDC and KCM server. */
static void StopServersOnSignal(int signalNumber)
{
    for (const char *path : {kdcPidPath, kcmPidPath}) {
        pid_t pid = ReadPidFile(path);
        if (pid > 0) {
            kill(pid, SIGTERM);
        }
    }
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

/* Runs this program again (same arguments) in a user namespace of its own, with the same user
 * and group mapped to themselves, inside a fresh session keyring: the machine's session keyring
 * and its users' persistent keyrings are never touched. Returns only on failure. */
static void RunInPrivateKeyrings(char **argv)
{
    char program[4096];
    ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
    if (length <= 0) {
        perror("readlink /proc/self/exe");
        return;
    }
    program[length] = 0;
    std::string mapUser = "--map-user=" + std::to_string(getuid());
    std::string mapGroup = "--map-group=" + std::to_string(getgid());
    std::vector<char *> arguments = {(char *)"unshare", (char *)"--user", &mapUser[0],
                                     &mapGroup[0], (char *)"keyctl", (char *)"session",
                                     (char *)"-", program};
    for (int i = 1; argv[i] != nullptr; ++i) {
        arguments.push_back(argv[i]);
    }
    arguments.push_back(nullptr);
    setenv("PROVIDERTESTS_PRIVATE_KEYRINGS", "1", 1);
    execvp("unshare", arguments.data());
    perror("unshare");
}

static std::string CurrentUserName()
{
    struct passwd *entry = getpwuid(geteuid());
    return entry != nullptr ? entry->pw_name : "";
}

int main(int argc, char **argv)
{
    if (getenv("PROVIDERTESTS_PRIVATE_KEYRINGS") == nullptr) {
        RunInPrivateKeyrings(argv);
        return 2;
    }
    testing::InitGoogleTest(&argc, argv);
    char folder[] = "/tmp/providertests.XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        perror("mkdtemp");
        return 2;
    }
    realmInfo.directory = std::string(folder) + "/realm";
    snprintf(kdcPidPath, sizeof kdcPidPath, "%s/kdc.pid", realmInfo.directory.c_str());
    snprintf(kcmPidPath, sizeof kcmPidPath, "%s/kcm.pid", KcmDirectory().c_str());
    for (int signalNumber : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGTERM, SIGINT}) {
        signal(signalNumber, StopServersOnSignal);
    }
    int result = 2;
    if (!RunRealmScript("start")) {
        fprintf(stderr, "the realm did not start\n");
    } else if (!LoadRealmEnvironment(realmInfo.directory + "/env.sh") ||
               !RunRealmScript("kinit", "alice")) {
        fprintf(stderr, "the realm's environment or alice's ticket is missing\n");
    } else {
        realmInfo.realm = getenv("REALM");
        realmInfo.ntlmUser = std::string("TQTEST\\") + CurrentUserName();
        result = RUN_ALL_TESTS();
    }
    StopKcm();
    RunRealmScript("stop");
    /* PROVIDERTESTS_KEEP=1 keeps the realm's folder (logs, caches) for a look afterwards. */
    std::string remove = std::string("rm -rf '") + folder + "'";
    if (getenv("PROVIDERTESTS_KEEP") == nullptr && system(remove.c_str()) != 0) {
        result = 2;
    }
    return result;
}
