# 64-bit x86 Linux with musl (Alpine): see zig-linux-musl.cmake.
set(JDBCAUTH_MUSL_ARCH x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/zig-linux-musl.cmake)
