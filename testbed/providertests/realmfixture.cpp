/*
 * main() of the provider tests: the program again in a mount namespace, a user namespace and a
 * session keyring of its own, a private realm in a fresh temporary folder, its variables put
 * into this process before any GSS call, alice's ticket in its cache, and the KDC (and the KCM
 * server, when a case started one) stopped again however the run ends (a crash included).
 *
 * Run as root, the program first mounts, in its own mount namespace, a small ext4 file system
 * whose times have whole seconds (128-byte inodes: no room for nanoseconds), for the cases on
 * files rewritten within one second; and its user namespace maps one other user, nobody
 * (65534), for the cases that need a second user.
 */
#include "realmfixture.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

const std::string &WholeSecondFolder()
{
    static const std::string folder = getenv("PROVIDERTESTS_WHOLE_SECONDS") != nullptr
                                          ? getenv("PROVIDERTESTS_WHOLE_SECONDS")
                                          : "";
    return folder;
}

/* In a mount namespace of this process's own: an ext4 image with 128-byte inodes, mounted on
 * BASE/fs (sparse, 256 MB: room for two copies of a debug build of this program; the image is
 * unlinked at once, the loop device keeps it). False, with a message, when it cannot be made. */
static bool MountWholeSecondFileSystem(const std::string &base)
{
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        perror("a mount namespace of its own");
        return false;
    }
    std::string image = base + "/ext4.image";
    std::string point = base + "/fs";
    if (mkdir(point.c_str(), 0755) != 0) {
        perror("mkdir");
        return false;
    }
    std::string command = "truncate -s 256M '" + image + "' && mkfs.ext4 -q -F -I 128 '" + image +
                          "' >/dev/null 2>&1 && mount -o loop '" + image + "' '" + point +
                          "' 2>/dev/null";
    bool mounted = system(command.c_str()) == 0;
    unlink(image.c_str());
    if (!mounted) {
        fprintf(stderr, "the whole-second file system (mkfs.ext4 -I 128, mount -o loop) failed\n");
        return false;
    }
    chmod(point.c_str(), 0755);
    return true;
}

static bool WriteProcFile(pid_t pid, const char *name, const std::string &text)
{
    std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    int fd = open(path.c_str(), O_WRONLY);
    bool written = fd >= 0 && write(fd, text.data(), text.size()) == (ssize_t)text.size();
    if (fd >= 0) {
        close(fd);
    }
    return written;
}

static pid_t namespacedChild = 0;

static void ForwardSignal(int signalNumber)
{
    if (namespacedChild > 0) {
        kill(namespacedChild, signalNumber);
    }
}

/* Runs this program again (same arguments) in a user namespace of its own, inside a fresh
 * session keyring: the machine's session keyring and its users' persistent keyrings are never
 * touched. The user and group are mapped to themselves; as root, nobody (65534) as well.
 * Returns the run's exit status. */
static int RunInPrivateKeyrings(char **argv)
{
    char program[4096];
    ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
    if (length <= 0) {
        perror("readlink /proc/self/exe");
        return 2;
    }
    program[length] = 0;
    int ready[2];
    int go[2];
    if (pipe(ready) != 0 || pipe(go) != 0) {
        perror("pipe");
        return 2;
    }
    setenv("PROVIDERTESTS_PRIVATE_KEYRINGS", "1", 1);
    pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        close(go[1]);
        char byte = 0;
        if (unshare(CLONE_NEWUSER) != 0 || write(ready[1], "u", 1) != 1 ||
            read(go[0], &byte, 1) != 1) {
            _exit(2);
        }
        std::vector<char *> arguments = {(char *)"keyctl", (char *)"session", (char *)"-",
                                         program};
        for (int i = 1; argv[i] != nullptr; ++i) {
            arguments.push_back(argv[i]);
        }
        arguments.push_back(nullptr);
        execvp("keyctl", arguments.data());
        perror("keyctl");
        _exit(2);
    }
    close(ready[1]);
    close(go[0]);
    char byte = 0;
    bool mapped = child > 0 && read(ready[0], &byte, 1) == 1;
    if (mapped) {
        std::string uid = std::to_string(getuid());
        std::string gid = std::to_string(getgid());
        bool root = getuid() == 0;
        mapped = (root || WriteProcFile(child, "setgroups", "deny")) &&
                 WriteProcFile(child, "uid_map",
                               uid + " " + uid + " 1\n" + (root ? "65534 65534 1\n" : "")) &&
                 WriteProcFile(child, "gid_map",
                               gid + " " + gid + " 1\n" + (root ? "65534 65534 1\n" : ""));
    }
    if (!mapped) {
        fprintf(stderr, "the user namespace could not be set up\n");
    }
    if (child > 0) {
        namespacedChild = child;
        for (int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
            signal(signalNumber, ForwardSignal);
        }
        if (mapped) {
            (void)!write(go[1], "g", 1);
        }
        close(go[1]);
    }
    int status = 0;
    while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!mapped || child <= 0) {
        return 2;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/* The outer run: the whole-second file system (as root), then the namespaced run, then the
 * file system's folders removed again. */
static int RunOuter(char **argv)
{
    std::string base;
    if (geteuid() == 0) {
        char folder[] = "/tmp/providertests-fs.XXXXXX";
        if (mkdtemp(folder) != nullptr) {
            base = folder;
            chmod(folder, 0755); /* the second user runs programs from it */
            if (MountWholeSecondFileSystem(base)) {
                setenv("PROVIDERTESTS_WHOLE_SECONDS", (base + "/fs").c_str(), 1);
            }
        }
    }
    int result = RunInPrivateKeyrings(argv);
    if (!base.empty()) {
        umount2((base + "/fs").c_str(), MNT_DETACH);
        rmdir((base + "/fs").c_str());
        rmdir(base.c_str());
    }
    return result;
}

static std::string CurrentUserName()
{
    struct passwd *entry = getpwuid(geteuid());
    return entry != nullptr ? entry->pw_name : "";
}

int main(int argc, char **argv)
{
    if (getenv("PROVIDERTESTS_PRIVATE_KEYRINGS") == nullptr) {
        return RunOuter(argv);
    }
    if (argc > 1 && strcmp(argv[1], secureProbeArgument) == 0) {
        return RunSecureProbe();
    }
    if (argc > 1 && strcmp(argv[1], canonicalNameProbeArgument) == 0) {
        return RunCanonicalNameProbe();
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
