# 64-bit Arm Linux with musl (Alpine): see zig-linux-musl.cmake.
set(JDBCAUTH_MUSL_ARCH aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/zig-linux-musl.cmake)
