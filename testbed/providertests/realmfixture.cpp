/*
 * main() of the provider tests: a private realm in a fresh temporary folder, its variables put
 * into this process before any GSS call, alice's ticket in its cache, and the KDC stopped
 * again however the run ends (a crash included).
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

#ifndef REALM_SCRIPT
#error "REALM_SCRIPT names testbed/fixtures/realm.sh"
#endif

static RealmInfo realmInfo;
static char kdcPidPath[4096];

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

/* A dying test program still stops its KDC: only async-signal-safe calls here. */
static void StopKdcOnSignal(int signalNumber)
{
    int fd = open(kdcPidPath, O_RDONLY);
    if (fd >= 0) {
        char text[32];
        ssize_t length = read(fd, text, sizeof text - 1);
        close(fd);
        if (length > 0) {
            text[length] = 0;
            pid_t pid = (pid_t)strtol(text, nullptr, 10); /* not listed as safe, but reentrant */
            if (pid > 0) {
                kill(pid, SIGTERM);
            }
        }
    }
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

static std::string CurrentUserName()
{
    struct passwd *entry = getpwuid(geteuid());
    return entry != nullptr ? entry->pw_name : "";
}

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    char folder[] = "/tmp/providertests.XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        perror("mkdtemp");
        return 2;
    }
    realmInfo.directory = std::string(folder) + "/realm";
    snprintf(kdcPidPath, sizeof kdcPidPath, "%s/kdc.pid", realmInfo.directory.c_str());
    for (int signalNumber : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGTERM, SIGINT}) {
        signal(signalNumber, StopKdcOnSignal);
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
    RunRealmScript("stop");
    /* PROVIDERTESTS_KEEP=1 keeps the realm's folder (logs, caches) for a look afterwards. */
    std::string remove = std::string("rm -rf '") + folder + "'";
    if (getenv("PROVIDERTESTS_KEEP") == nullptr && system(remove.c_str()) != 0) {
        result = 2;
    }
    return result;
}
