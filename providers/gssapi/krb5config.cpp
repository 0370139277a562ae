/*
 * The krb5 configuration files as MIT reads them: KRB5_CONFIG's list, and the files and folders
 * their include and includedir lines name, each with its stat; the lines are read again only
 * when a file changed. The state is told to the krb5 context pool (krb5lease.h).
 */
#include "krb5config.h"
#include "krb5lease.h"
#include "threadowned.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace {

/* Whether MIT reads a file of an includedir folder: alphanumerics, dashes and underscores only,
 * or a name ending in ".conf" that is not a dot file. */
bool IsIncludedFileName(const std::string &name)
{
    const std::string suffix = ".conf";
    if (name.size() > suffix.size() && name[0] != '.' &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return true;
    }
    for (char c : name) {
        if (!isalnum((unsigned char)c) && c != '-' && c != '_') {
            return false;
        }
    }
    return !name.empty();
}

struct Inclusion {
    bool folder;
    std::string path;
};

/* What one file or folder names, as last read, with the stat it had and when it was read. */
struct ReadInclusions {
    std::string path;
    FileState file;
    time_t readAt = 0;
    bool readable = false;
    std::vector<Inclusion> inclusions;
};

/* The include and includedir lines of a file, as MIT's parser takes them: at the start of a
 * line, the word, blanks, and the path to the end of the line. Files over 1 MiB are not read. */
bool ReadIncludeLines(const std::string &path, std::vector<Inclusion> *inclusions)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    std::string text;
    char buffer[4096];
    bool read = true;
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 || text.size() + (size_t)got > (1u << 20)) {
            read = false;
        }
        if (got <= 0 || !read) {
            break;
        }
        text.append(buffer, (size_t)got);
    }
    close(fd);
    size_t start = 0;
    while (read && start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
            line.pop_back();
        }
        bool folder = line.compare(0, 10, "includedir") == 0 && line.size() > 10 &&
                      isspace((unsigned char)line[10]);
        bool file = !folder && line.compare(0, 7, "include") == 0 && line.size() > 7 &&
                    isspace((unsigned char)line[7]);
        if (!folder && !file) {
            continue;
        }
        size_t at = folder ? 10 : 7;
        while (at < line.size() && isspace((unsigned char)line[at])) {
            ++at;
        }
        inclusions->push_back({folder, line.substr(at)});
    }
    return read;
}

/* The files of an includedir folder that MIT reads, in its order (sorted by name). */
bool ReadFolderNames(const std::string &path, std::vector<Inclusion> *inclusions)
{
    DIR *folder = opendir(path.c_str());
    if (folder == nullptr) {
        return false;
    }
    std::vector<std::string> names;
    while (dirent *entry = readdir(folder)) {
        if (IsIncludedFileName(entry->d_name)) {
            names.push_back(entry->d_name);
        }
    }
    closedir(folder);
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        inclusions->push_back({false, path + "/" + name});
    }
    return true;
}

/* What the file or folder names now: from this thread's last reading while the stat is that
 * reading's and the file was settled when read, or read again. Copied out: a nested reading may
 * replace the thread's entry. */
std::vector<Inclusion> InclusionsOf(const std::string &path, bool folder, const FileState &file,
                                    time_t lookedAt)
{
    std::vector<ReadInclusions> *readings = ThreadOwned<std::vector<ReadInclusions>>::Get();
    if (readings != nullptr) {
        for (const ReadInclusions &reading : *readings) {
            if (reading.path == path && reading.file == file &&
                IsSettledAt(file, reading.readAt)) {
                return reading.inclusions;
            }
        }
    }
    ReadInclusions fresh;
    fresh.path = path;
    fresh.file = file;
    fresh.readAt = lookedAt;
    fresh.readable = folder ? ReadFolderNames(path, &fresh.inclusions)
                            : ReadIncludeLines(path, &fresh.inclusions);
    std::vector<Inclusion> inclusions = fresh.inclusions;
    if (readings == nullptr) {
        return inclusions;
    }
    for (ReadInclusions &reading : *readings) {
        if (reading.path == path) {
            reading = std::move(fresh);
            return inclusions;
        }
    }
    if (readings->size() >= maximumConfigFiles) {
        readings->erase(readings->begin());
    }
    readings->push_back(std::move(fresh));
    return inclusions;
}

void AddConfigFile(const std::string &path, bool folder, int depth, time_t lookedAt,
                   ConfigFilesState *state)
{
    if (state->names.size() >= maximumConfigFiles || depth > maximumIncludeDepth) {
        state->complete = false;
        return;
    }
    FileState file = StatFile(path);
    state->names.push_back(path);
    state->files.push_back(file);
    if (file.error != 0) {
        return; /* MIT skips a missing file of the list; the stat shows when it comes */
    }
    std::vector<Inclusion> inclusions = InclusionsOf(path, folder, file, lookedAt);
    for (const Inclusion &inclusion : inclusions) {
        AddConfigFile(inclusion.path, inclusion.folder, depth + 1, lookedAt, state);
    }
}

/* The files' state this thread last told the krb5 context pool. */
struct ToldConfiguration {
    bool once = false;
    ConfigFilesState state;
};

/* The files' state as text for the krb5 context pool, told when this thread sees it change. */
void NoteConfigurationToPool(const ConfigFilesState &state)
{
    ToldConfiguration *told = ThreadOwned<ToldConfiguration>::Get();
    if (told != nullptr && told->once && told->state == state) {
        return;
    }
    std::string text = state.paths;
    char line[160];
    for (size_t i = 0; i < state.files.size(); ++i) {
        const FileState &file = state.files[i];
        snprintf(line, sizeof line, "\n%d %lu %lu %lld %lld.%ld %lld.%ld ", file.error,
                 (unsigned long)file.device, (unsigned long)file.inode, (long long)file.size,
                 (long long)file.modifiedSeconds, file.modifiedNanoseconds,
                 (long long)file.changedSeconds, file.changedNanoseconds);
        text += line;
        text += state.names[i];
    }
    NoteKrb5Configuration(text);
    if (told != nullptr) {
        told->state = state;
        told->once = true;
    }
}

} // namespace

ConfigFilesState ReadConfigFilesState()
{
    time_t lookedAt = time(nullptr);
    ConfigFilesState state;
    state.variable = Variable("KRB5_CONFIG");
    state.paths = state.variable.set ? state.variable.value : "/etc/krb5.conf";
    size_t start = 0;
    while (start <= state.paths.size()) {
        size_t end = state.paths.find(':', start);
        if (end == std::string::npos) {
            end = state.paths.size();
        }
        if (end > start) {
            AddConfigFile(state.paths.substr(start, end - start), false, 0, lookedAt, &state);
        }
        start = end + 1;
    }
    NoteConfigurationToPool(state);
    return state;
}
