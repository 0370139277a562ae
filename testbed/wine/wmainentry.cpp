/*
 * The narrow entry that hands over to wmain, for a toolchain whose start-up code knows only
 * main: Zig's mingw-w64 for ARM64 ignores -municode. msvcrt's __wgetmainargs splits the wide
 * command line the way the wide start-up code would, without wildcard expansion.
 */
#include <wchar.h>

int wmain(int argc, wchar_t **argv);

namespace {
struct StartupInfo {
    int newMode;
};
} // namespace

extern "C" int __wgetmainargs(int *argc, wchar_t ***argv, wchar_t ***environment, int expandWildcards,
                              StartupInfo *startup);

int main()
{
    int argc = 0;
    wchar_t **argv = nullptr;
    wchar_t **environment = nullptr;
    StartupInfo startup = {0};
    if (__wgetmainargs(&argc, &argv, &environment, 0, &startup) < 0) {
        return 2;
    }
    return wmain(argc, argv);
}
