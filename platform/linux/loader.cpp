/*
 * Kernel services of the module on Linux: the version query and the loader.
 *
 * The provider libraries are Windows names ("secur32.dll", "security.dll"); on Linux each maps
 * to a shared library of the same base name beside the module itself ("libsecur32.so"), loaded
 * by its full path. No setting or environment variable takes part in the choice.
 *
 * One provider per process and build, as Windows has one secur32.dll however many modules use it:
 * an application server that redeploys an application loads a fresh copy of the module each time,
 * each in a folder of its own with its own copy of the provider; a copy finds the provider that an
 * earlier copy loaded, if it is of the same build (the same GNU build ID as the file beside it),
 * and binds that one instead of mapping one more. A provider of another build, or one without a
 * build ID, is loaded from the module's own folder as always.
 *
 * The loader's trace (TQJDBCAUTH_TRACE, read once at load; traceline.h) tells what was tried:
 * the full path, dlerror()'s text and what the file is when dlopen refuses it (its text says
 * "No such file" for a file of another architecture), and the first entry that was missing.
 */
#include <windows.h>

#include <loader.h>
#include <moduleidentification.h>
#include <traceline.h>

#include <dlfcn.h>
#include <elf.h>
#include <limits.h>
#include <link.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

MODULE_IDENTIFICATION("loader.cpp");

/* The trace's descriptor, or -1: written once, by the load notification, before any other call. */
static int loaderTrace = -1;

void StartLoaderTrace(void)
{
    loaderTrace = OpenTraceTarget();
}

bool LoaderTraceOn(void)
{
    return __builtin_expect(loaderTrace >= 0, 0);
}

void LoaderTrace(const char *format, ...)
{
    if (loaderTrace < 0) {
        return;
    }
    va_list arguments;
    va_start(arguments, format);
    WriteTraceLineV(loaderTrace, "loader", format, arguments);
    va_end(arguments);
}

/* A wide bare name as ASCII for the trace; other units become '?'. */
static const char *NameForTrace(LPCWSTR name, char *buffer, size_t size)
{
    if (name == nullptr) {
        return "(null)";
    }
    size_t i = 0;
    for (; name[i] != 0 && i + 1 < size; ++i) {
        buffer[i] = name[i] < 0x80 ? (char)name[i] : '?';
    }
    buffer[i] = 0;
    return buffer;
}

static const char *MachineName(unsigned machine)
{
    switch (machine) {
    case EM_386:
        return "i386";
    case EM_X86_64:
        return "x86_64";
    case EM_AARCH64:
        return "aarch64";
    case EM_ARM:
        return "arm";
    case EM_PPC:
        return "ppc";
    case EM_PPC64:
        return "ppc64";
    case EM_S390:
        return "s390";
    case EM_MIPS:
        return "mips";
    case 243: /* EM_RISCV, which older elf.h files lack */
        return "riscv";
    default:
        return "another machine";
    }
}

/* After a refused dlopen: what the file at the path is, against what this module is. */
static void TraceFileKind(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        LoaderTrace("%s: cannot be opened: %s", path, strerror(errno));
        return;
    }
    unsigned char header[EI_NIDENT + 4];
    ssize_t length = read(fd, header, sizeof header);
    close(fd);
    if (length < (ssize_t)sizeof header || memcmp(header, ELFMAG, SELFMAG) != 0) {
        LoaderTrace("%s: not an ELF shared library (%s)", path,
                    length < (ssize_t)sizeof header ? "shorter than an ELF header"
                                                    : "no ELF signature at its start");
        return;
    }
    unsigned fileMachine = header[EI_DATA] == ELFDATA2MSB
                               ? (unsigned)(header[EI_NIDENT + 2] << 8 | header[EI_NIDENT + 3])
                               : (unsigned)(header[EI_NIDENT + 3] << 8 | header[EI_NIDENT + 2]);
    Dl_info self;
    unsigned ownMachine = 0;
    unsigned ownClass = 0;
    if (dladdr((const void *)&TraceFileKind, &self) != 0 && self.dli_fbase != nullptr) {
        const unsigned char *own = static_cast<const unsigned char *>(self.dli_fbase);
        ownClass = own[EI_CLASS];
        ownMachine = own[EI_DATA] == ELFDATA2MSB /* e_machine in the module's own byte order */
                         ? (unsigned)(own[EI_NIDENT + 2] << 8 | own[EI_NIDENT + 3])
                         : (unsigned)(own[EI_NIDENT + 3] << 8 | own[EI_NIDENT + 2]);
    }
    bool matches = header[EI_CLASS] == ownClass && fileMachine == ownMachine;
    LoaderTrace("%s: ELF %d-bit %s (machine %u); this module: %d-bit %s (machine %u)%s", path,
                header[EI_CLASS] == ELFCLASS64 ? 64 : 32, MachineName(fileMachine), fileMachine,
                ownClass == ELFCLASS64 ? 64 : 32, MachineName(ownMachine), ownMachine,
                matches ? "; the same architecture: a library it needs is missing or refused"
                        : "; a different architecture, which this process cannot load");
}

extern "C" BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW versionInformation)
{
    if (versionInformation == nullptr ||
        versionInformation->dwOSVersionInfoSize < sizeof(OSVERSIONINFOW)) {
        return FALSE;
    }
    /* An NT platform of a version after 4.0: the module binds the secur32 provider. */
    versionInformation->dwMajorVersion = 10;
    versionInformation->dwMinorVersion = 0;
    versionInformation->dwBuildNumber = 0;
    versionInformation->dwPlatformId = VER_PLATFORM_WIN32_NT;
    versionInformation->szCSDVersion[0] = 0;
    return TRUE;
}

/* "secur32.dll" -> "libsecur32.so"; false for anything but a bare name of letters, digits,
 * '_' or '-' that ends in ".dll". */
static bool MapLibraryName(LPCWSTR fileName, char *mapped, size_t size)
{
    char base[64];
    size_t length = 0;
    while (fileName[length] != 0) {
        if (length + 1 >= sizeof base) {
            return false;
        }
        WCHAR unit = fileName[length];
        if (unit >= 'A' && unit <= 'Z') {
            unit = (WCHAR)(unit - 'A' + 'a');
        }
        bool allowed = (unit >= 'a' && unit <= 'z') || (unit >= '0' && unit <= '9') ||
                       unit == '_' || unit == '-' || unit == '.';
        if (!allowed) {
            return false;
        }
        base[length++] = (char)unit;
    }
    base[length] = 0;
    if (length <= 4 || strcmp(base + length - 4, ".dll") != 0) {
        return false;
    }
    base[length - 4] = 0;
    if (strchr(base, '.') != nullptr || base[0] == 0) {
        return false;
    }
    int written = snprintf(mapped, size, "lib%s.so", base);
    return written > 0 && (size_t)written < size;
}

/* The folder that holds the shared library this code is part of. */
static bool ModuleDirectory(char *directory, size_t size)
{
    Dl_info info;
    if (dladdr((const void *)&MapLibraryName, &info) == 0 || info.dli_fname == nullptr) {
        return false;
    }
    char resolved[PATH_MAX];
    if (realpath(info.dli_fname, resolved) == nullptr) {
        return false;
    }
    char *slash = strrchr(resolved, '/');
    if (slash == nullptr) {
        return false;
    }
    *slash = 0;
    int written = snprintf(directory, size, "%s", resolved);
    return written > 0 && (size_t)written < size;
}

/* The GNU build ID: a hash of the file's contents that the linker writes into a note. */
struct BuildId {
    unsigned char bytes[64];
    size_t length;
};

/* The build ID among the notes of one PT_NOTE segment, whose entries are padded to `align`. */
static bool FindBuildId(const unsigned char *notes, size_t size, size_t align, BuildId *id)
{
    size_t at = 0;
    while (size - at >= sizeof(ElfW(Nhdr))) {
        ElfW(Nhdr) note;
        memcpy(&note, notes + at, sizeof note);
        size_t name = at + sizeof note;
        size_t nameSize = ((size_t)note.n_namesz + align - 1) & ~(align - 1);
        size_t descriptorSize = ((size_t)note.n_descsz + align - 1) & ~(align - 1);
        if (nameSize > size - name || descriptorSize > size - name - nameSize) {
            return false;
        }
        size_t descriptor = name + nameSize;
        if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
            memcmp(notes + name, "GNU", 4) == 0 && note.n_descsz != 0 &&
            note.n_descsz <= sizeof id->bytes) {
            memcpy(id->bytes, notes + descriptor, note.n_descsz);
            id->length = note.n_descsz;
            return true;
        }
        at = descriptor + descriptorSize;
    }
    return false;
}

static size_t NoteAlignment(const ElfW(Phdr) *segment)
{
    return segment->p_align == 8 ? 8 : 4;
}

/* The build ID of the shared library at path, read from its file; false when it has none, or
 * is no shared library of this module's own class, byte order and machine. */
static bool FileBuildId(const char *path, BuildId *id)
{
    Dl_info self;
    if (dladdr((const void *)&FileBuildId, &self) == 0 || self.dli_fbase == nullptr) {
        return false;
    }
    const ElfW(Ehdr) *own = static_cast<const ElfW(Ehdr) *>(self.dli_fbase);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool found = false;
    ElfW(Ehdr) header;
    ElfW(Phdr) segments[64];
    unsigned char notes[4096];
    if (pread(fd, &header, sizeof header, 0) == (ssize_t)sizeof header &&
        memcmp(header.e_ident, own->e_ident, EI_VERSION + 1) == 0 && header.e_type == ET_DYN &&
        header.e_machine == own->e_machine && header.e_phentsize == sizeof(ElfW(Phdr)) &&
        header.e_phnum != 0 && header.e_phnum <= sizeof segments / sizeof segments[0]) {
        size_t length = header.e_phnum * sizeof(ElfW(Phdr));
        if (pread(fd, segments, length, (off_t)header.e_phoff) == (ssize_t)length) {
            for (size_t i = 0; i < header.e_phnum && !found; ++i) {
                const ElfW(Phdr) &segment = segments[i];
                if (segment.p_type != PT_NOTE || segment.p_filesz > sizeof notes) {
                    continue;
                }
                found = pread(fd, notes, segment.p_filesz, (off_t)segment.p_offset) ==
                            (ssize_t)segment.p_filesz &&
                        FindBuildId(notes, segment.p_filesz, NoteAlignment(&segment), id);
            }
        }
    }
    close(fd);
    return found;
}

/* The build ID of a loaded object, read from its mapped notes (only those inside a readable
 * loaded segment). */
static bool LoadedBuildId(const struct dl_phdr_info *object, BuildId *id)
{
    for (ElfW(Half) i = 0; i < object->dlpi_phnum; ++i) {
        const ElfW(Phdr) &note = object->dlpi_phdr[i];
        if (note.p_type != PT_NOTE) {
            continue;
        }
        for (ElfW(Half) j = 0; j < object->dlpi_phnum; ++j) {
            const ElfW(Phdr) &load = object->dlpi_phdr[j];
            if (load.p_type == PT_LOAD && (load.p_flags & PF_R) != 0 &&
                note.p_vaddr >= load.p_vaddr && note.p_memsz <= load.p_memsz &&
                note.p_vaddr - load.p_vaddr <= load.p_memsz - note.p_memsz) {
                const unsigned char *notes =
                    reinterpret_cast<const unsigned char *>(object->dlpi_addr + note.p_vaddr);
                if (FindBuildId(notes, note.p_memsz, NoteAlignment(&note), id)) {
                    return true;
                }
                break;
            }
        }
    }
    return false;
}

/* The search for a loaded provider of the same file name and build ID as the one beside us. */
struct TwinSearch {
    const char *fileName;
    BuildId id;
    char path[PATH_MAX + 80];
    ElfW(Addr) base;
    bool found;
};

static int MatchLoadedTwin(struct dl_phdr_info *object, size_t size, void *data)
{
    (void)size;
    TwinSearch *search = static_cast<TwinSearch *>(data);
    const char *name = object->dlpi_name;
    const char *slash = name != nullptr ? strrchr(name, '/') : nullptr;
    BuildId id;
    if (slash == nullptr || name[0] != '/' || strcmp(slash + 1, search->fileName) != 0 ||
        strlen(name) >= sizeof search->path || !LoadedBuildId(object, &id) ||
        id.length != search->id.length || memcmp(id.bytes, search->id.bytes, id.length) != 0) {
        return 0;
    }
    memcpy(search->path, name, strlen(name) + 1);
    search->base = object->dlpi_addr;
    search->found = true;
    return 1;
}

/* A reference to the provider of the same build as the file at path that another copy of the
 * module loaded already (its path goes to twinPath), or null. The dynamic loader's list is read
 * first and the reference taken after (no dlopen while dl_iterate_phdr holds its lock), and the
 * reference is kept only if it names the very object whose notes were read. */
static void *OpenLoadedTwin(const char *path, const char *fileName, char *twinPath, size_t size)
{
    TwinSearch search;
    search.fileName = fileName;
    search.found = false;
    if (!FileBuildId(path, &search.id)) {
        return nullptr;
    }
    dl_iterate_phdr(MatchLoadedTwin, &search);
    if (!search.found || strcmp(search.path, path) == 0) {
        return nullptr;
    }
    /* By name: the twin's own file is usually gone (a server's private copies are removed once
     * loaded), and glibc matches a loaded object's name without opening anything. */
    void *library = dlopen(search.path, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (library == nullptr) {
        return nullptr;
    }
    struct link_map *object = nullptr;
    if (dlinfo(library, RTLD_DI_LINKMAP, &object) != 0 || object == nullptr ||
        object->l_addr != search.base) {
        dlclose(library);
        return nullptr;
    }
    snprintf(twinPath, size, "%s", search.path);
    return library;
}

/* The path and handle of the last library loaded, for KeepLoadedLibrariesMapped and the trace. */
static char lastLoadedPath[PATH_MAX + 80];
static void *lastLoadedLibrary;

static const char *PathForTrace(HMODULE module)
{
    return module == lastLoadedLibrary && lastLoadedPath[0] != 0 ? lastLoadedPath
                                                                 : "(another library)";
}

extern "C" HMODULE WINAPI LoadLibraryW(LPCWSTR fileName)
{
    char mapped[80];
    char directory[PATH_MAX];
    char path[PATH_MAX + 80];
    char name[80];
    if (fileName == nullptr || !MapLibraryName(fileName, mapped, sizeof mapped)) {
        if (LoaderTraceOn()) {
            LoaderTrace("LoadLibraryW(\"%s\"): not a bare name ending in .dll; nothing loaded",
                        NameForTrace(fileName, name, sizeof name));
        }
        return nullptr;
    }
    if (!ModuleDirectory(directory, sizeof directory)) {
        if (LoaderTraceOn()) {
            LoaderTrace("LoadLibraryW(\"%s\"): the module's own folder is unknown; nothing loaded",
                        NameForTrace(fileName, name, sizeof name));
        }
        return nullptr;
    }
    int written = snprintf(path, sizeof path, "%s/%s", directory, mapped);
    if (written <= 0 || (size_t)written >= sizeof path) {
        if (LoaderTraceOn()) {
            LoaderTrace("LoadLibraryW(\"%s\"): the path in %s is too long; nothing loaded",
                        NameForTrace(fileName, name, sizeof name), directory);
        }
        return nullptr;
    }
    char twin[PATH_MAX + 80];
    void *library = OpenLoadedTwin(path, mapped, twin, sizeof twin);
    bool shared = library != nullptr;
    if (!shared) {
        library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    }
    if (library != nullptr) {
        snprintf(lastLoadedPath, sizeof lastLoadedPath, "%s", shared ? twin : path);
        lastLoadedLibrary = library;
    }
    if (LoaderTraceOn()) {
        if (shared) {
            LoaderTrace("LoadLibraryW(\"%s\"): %s is of the same build as %s, loaded already; "
                        "bound that one",
                        NameForTrace(fileName, name, sizeof name), path, twin);
        } else if (library != nullptr) {
            LoaderTrace("LoadLibraryW(\"%s\"): loaded %s", NameForTrace(fileName, name, sizeof name),
                        path);
        } else {
            const char *error = dlerror();
            LoaderTrace("LoadLibraryW(\"%s\"): dlopen(%s) failed: %s",
                        NameForTrace(fileName, name, sizeof name), path,
                        error != nullptr ? error : "(no text)");
            TraceFileKind(path);
        }
    }
    return library;
}

/* At exit the library's destructor releases the provider while the process's other threads may
 * still be running inside it, and a destructor cannot tell exit from dlclose: the provider is
 * therefore kept mapped from then on, and FreeLibrary only drops the module's reference. Later
 * copies of the module of the same build bind this one, so it stays the only one mapped. */
void KeepLoadedLibrariesMapped(void)
{
    if (lastLoadedPath[0] == 0) {
        return;
    }
    void *library = dlopen(lastLoadedPath, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    if (library != nullptr) {
        dlclose(library);
    }
}

extern "C" FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR procName)
{
    if (module == nullptr || procName == nullptr) {
        return nullptr;
    }
    void *address = dlsym(module, procName);
    if (address == nullptr && LoaderTraceOn()) {
        /* The binding stops at the first entry that is missing. */
        const char *error = dlerror();
        LoaderTrace("GetProcAddress(\"%s\"): missing from %s (%s); the provider is not bound",
                    procName, PathForTrace(module), error != nullptr ? error : "no text");
    }
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)(void)>(address));
}

extern "C" BOOL WINAPI FreeLibrary(HMODULE module)
{
    if (LoaderTraceOn() && module != nullptr) {
        LoaderTrace("FreeLibrary(%s)", PathForTrace(module));
    }
    if (module == lastLoadedLibrary) {
        lastLoadedLibrary = nullptr;
    }
    return module != nullptr && dlclose(module) == 0;
}
