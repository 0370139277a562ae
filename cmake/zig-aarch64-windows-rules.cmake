# The resource rule of cmake/zig-aarch64-windows.cmake: windres to a .res, cvtres to an ARM64
# object. Read by CMake after its platform files, for every language; only RC's rule is set.
set(CMAKE_RC_COMPILE_OBJECT
  "<CMAKE_RC_COMPILER> -O res -U__x86_64__ -U_M_X64 -U_M_AMD64 -D__aarch64__ -D_M_ARM64 <DEFINES> <INCLUDES> <FLAGS> <SOURCE> <OBJECT>.res"
  "${JDBCAUTH_CVTRES} /machine:arm64 /timestamp:0 /out:<OBJECT> <OBJECT>.res")
