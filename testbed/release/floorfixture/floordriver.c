/* Loads the floor fixture library named on the command line and runs its FloorUnwind; exits with
 * its answer (0: all well), or 10 when the library or the function cannot be loaded. */
#include <dlfcn.h>
#include <stdio.h>

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s LIBRARY FILE SIZE\n", argv[0]);
        return 10;
    }
    void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "%s\n", dlerror());
        return 10;
    }
    int (*run)(const char *, long) = (int (*)(const char *, long))dlsym(library, "FloorUnwind");
    if (run == NULL) {
        fprintf(stderr, "no FloorUnwind\n");
        return 10;
    }
    long size = 0;
    sscanf(argv[3], "%ld", &size);
    return run(argv[2], size);
}
