// Linked as the shipped libraries are (the glibc floor's wrappers, the C++ runtime inside; see
// CMakeLists.txt here), for the release checks: an exception thrown and caught within the library must unwind, which
// takes the wrapped _dl_find_object to find this library's unwind tables; and the wrapped
// stat, dladdr and dlinfo must answer as the system's own do.
#include <dlfcn.h>
#include <link.h>
#include <string.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>

namespace {
__attribute__((noinline)) void ThrowFrom(int depth)
{
    if (depth == 0) {
        throw std::runtime_error("deep");
    }
    std::string keep(static_cast<size_t>(depth), 'x');  // a frame with a destructor to run
    ThrowFrom(depth - 1);
    keep.clear();
}
}  // namespace

// 0 when all went as it should, else the number of the first thing that did not.
extern "C" __attribute__((visibility("default"))) int FloorUnwind(const char *path, long size)
{
    try {
        ThrowFrom(8);
        return 1;
    } catch (const std::runtime_error &error) {
        if (std::string(error.what()) != "deep") {
            return 2;
        }
    }
    struct stat info;
    if (stat(path, &info) != 0 || info.st_size != size || !S_ISREG(info.st_mode)) {
        return 3;
    }
    if (stat("/nonexistent/floor", &info) == 0) {
        return 4;
    }
    Dl_info where;
    if (dladdr(reinterpret_cast<void *>(&FloorUnwind), &where) == 0 || where.dli_fname == nullptr) {
        return 5;
    }
    void *self = dlopen(where.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    struct link_map *map = nullptr;
    bool named = self != nullptr && dlinfo(self, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr &&
                 map->l_name != nullptr && strcmp(map->l_name, where.dli_fname) == 0;
    if (self != nullptr) {
        dlclose(self);
    }
    if (!named) {
        return 6;
    }
    return 0;
}
