# Cross-build for 64-bit IBM Z Linux (s390x, big-endian; z196 and later, GCC's default
# -march=arch9) with Debian's g++-s390x-linux-gnu. The s390x libraries (libkrb5-dev,
# libgtest-dev) come from the Debian 12 s390x root of testbed/fixtures/s390xroot.sh, named by
# JDBCAUTH_S390X_ROOT: this machine cannot install them as multiarch packages (Debian's security
# archive has no s390x, so its updated libc6 has no s390x twin). The krb5 headers are this
# machine's (the same release; LP64 like s390x). Test programs run in that root under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CMAKE_C_COMPILER s390x-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE s390x-linux-gnu)

if(NOT JDBCAUTH_S390X_ROOT)
  message(FATAL_ERROR "JDBCAUTH_S390X_ROOT: the s390x root (testbed/fixtures/s390xroot.sh dir)")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES JDBCAUTH_S390X_ROOT)
set(CMAKE_FIND_ROOT_PATH /usr/s390x-linux-gnu ${JDBCAUTH_S390X_ROOT})
# What the root's libraries need in turn, for the linker's checks (no path reaches the files).
set(_s390x_libraries ${JDBCAUTH_S390X_ROOT}/usr/lib/s390x-linux-gnu)
string(APPEND CMAKE_SHARED_LINKER_FLAGS_INIT " -Wl,-rpath-link,${_s390x_libraries}")
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,-rpath-link,${_s390x_libraries}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x-static)
