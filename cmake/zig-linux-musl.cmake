# The musl builds (Alpine Linux) with the pinned Zig 0.11 (scripts/zig.sh): `zig c++ -target
# <arch>-linux-musl` brings musl's headers and LLVM's libc++, which it links in statically, so a
# library needs only musl's libc.so and what it links with itself. Included by
# zig-x86_64-linux-musl.cmake and zig-aarch64-linux-musl.cmake after they set JDBCAUTH_MUSL_ARCH.
#
# Settings (cache variables; found by the scripts when not given):
#   JDBCAUTH_ZIG         the zig program (scripts/zig.sh prints it)
#   JDBCAUTH_MUSL_ROOT   the musl userland with MIT krb5 built for it (scripts/muslroot.sh make)
#   JDBCAUTH_ZIG_CACHE   Zig's build caches (default: zig-cache in the build folder)
# The libraries and headers are searched in JDBCAUTH_MUSL_ROOT only, never on this machine.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${JDBCAUTH_MUSL_ARCH})
set(JDBCAUTH_MUSL ON)

set(_scripts ${CMAKE_CURRENT_LIST_DIR}/../scripts)
if(NOT JDBCAUTH_ZIG)
  execute_process(COMMAND bash ${_scripts}/zig.sh OUTPUT_VARIABLE JDBCAUTH_ZIG
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _status)
  if(NOT _status EQUAL 0)
    message(FATAL_ERROR "scripts/zig.sh did not give the pinned zig")
  endif()
  set(JDBCAUTH_ZIG ${JDBCAUTH_ZIG} CACHE FILEPATH "The pinned zig program")
endif()
if(NOT JDBCAUTH_MUSL_ROOT)
  execute_process(COMMAND bash ${_scripts}/muslroot.sh make ${JDBCAUTH_MUSL_ARCH}
                  OUTPUT_VARIABLE JDBCAUTH_MUSL_ROOT OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _status)
  if(NOT _status EQUAL 0)
    message(FATAL_ERROR "scripts/muslroot.sh make ${JDBCAUTH_MUSL_ARCH} failed")
  endif()
  set(JDBCAUTH_MUSL_ROOT ${JDBCAUTH_MUSL_ROOT} CACHE PATH "The musl userland with MIT krb5")
endif()
if(NOT JDBCAUTH_ZIG_CACHE)
  set(JDBCAUTH_ZIG_CACHE ${CMAKE_BINARY_DIR}/zig-cache)
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES JDBCAUTH_ZIG JDBCAUTH_MUSL_ROOT JDBCAUTH_ZIG_CACHE
     JDBCAUTH_MUSL_ARCH)

# Zig's caches for the checks CMake runs now and, through the launchers, for the build.
set(ENV{ZIG_GLOBAL_CACHE_DIR} ${JDBCAUTH_ZIG_CACHE})
set(ENV{ZIG_LOCAL_CACHE_DIR} ${JDBCAUTH_ZIG_CACHE})
set(_launcher env ZIG_GLOBAL_CACHE_DIR=${JDBCAUTH_ZIG_CACHE} ZIG_LOCAL_CACHE_DIR=${JDBCAUTH_ZIG_CACHE})
set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
set(CMAKE_C_LINKER_LAUNCHER ${_launcher})
set(CMAKE_CXX_LINKER_LAUNCHER ${_launcher})

set(CMAKE_C_COMPILER ${JDBCAUTH_ZIG})
set(CMAKE_C_COMPILER_ARG1 cc)
set(CMAKE_CXX_COMPILER ${JDBCAUTH_ZIG})
set(CMAKE_CXX_COMPILER_ARG1 c++)
set(CMAKE_C_FLAGS_INIT "-target ${JDBCAUTH_MUSL_ARCH}-linux-musl")
set(CMAKE_CXX_FLAGS_INIT "-target ${JDBCAUTH_MUSL_ARCH}-linux-musl")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-target ${JDBCAUTH_MUSL_ARCH}-linux-musl")
# Zig's libc++ comes with debug information, which the shipped files leave out.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-target ${JDBCAUTH_MUSL_ARCH}-linux-musl -Wl,--strip-debug")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-target ${JDBCAUTH_MUSL_ARCH}-linux-musl")

# No run path: on Alpine the libraries are where musl's loader looks (/usr/lib).
set(CMAKE_SKIP_RPATH ON CACHE BOOL "No run path in the musl files" FORCE)
set(CMAKE_FIND_ROOT_PATH ${JDBCAUTH_MUSL_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The test bed needs GoogleTest, which the musl userland has not; scripts/test-musl.sh tests the
# musl files as they ship.
set(JDBCAUTH_BUILD_TESTS OFF CACHE BOOL "Build the test bed" FORCE)
