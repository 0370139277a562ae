# Cross-build for 64-bit Arm Windows (ARM64) with the pinned Zig toolchain (scripts/zig.sh):
# clang with Zig's own mingw-w64 CRT and LLVM's libc++ for aarch64-windows-gnu, linked by lld.
# Debian's mingw-w64 has no ARM64 target.
#
#   -DJDBCAUTH_ZIG=<zig program>       default: what scripts/zig.sh prints (fetched once, checked)
#   -DJDBCAUTH_ZIG_CACHE=<folder>      Zig's caches (it builds its CRT and libc++ there on first
#                                      use, about two minutes); default <build folder>/zig-cache
#
# The compilers are small scripts written into the cache folder, so that every compile and link,
# at configure time and from ninja alike, runs Zig with its caches there and never in $HOME.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ARM64)
set(JDBCAUTH_ZIG_TARGET aarch64-windows-gnu)

if(NOT JDBCAUTH_ZIG)
  execute_process(COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../scripts/zig.sh
                  OUTPUT_VARIABLE JDBCAUTH_ZIG OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _zig_status)
  if(NOT _zig_status EQUAL 0 OR NOT EXISTS "${JDBCAUTH_ZIG}")
    message(FATAL_ERROR "scripts/zig.sh gave no zig program")
  endif()
endif()
if(NOT JDBCAUTH_ZIG_CACHE)
  set(JDBCAUTH_ZIG_CACHE ${CMAKE_BINARY_DIR}/zig-cache)
endif()
set(JDBCAUTH_ZIG "${JDBCAUTH_ZIG}" CACHE FILEPATH "The zig program")
set(JDBCAUTH_ZIG_CACHE "${JDBCAUTH_ZIG_CACHE}" CACHE PATH "Zig's global and local caches")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES JDBCAUTH_ZIG JDBCAUTH_ZIG_CACHE)

set(_bin ${JDBCAUTH_ZIG_CACHE}/bin)
foreach(_tool cc c++ ar ranlib)
  if(_tool MATCHES "^(cc|c\\+\\+)$")
    set(_args "${_tool} -target ${JDBCAUTH_ZIG_TARGET}")
  else()
    set(_args "${_tool}")
  endif()
  set(_text "#!/bin/sh\nZIG_GLOBAL_CACHE_DIR='${JDBCAUTH_ZIG_CACHE}/global' ZIG_LOCAL_CACHE_DIR='${JDBCAUTH_ZIG_CACHE}/local' exec '${JDBCAUTH_ZIG}' ${_args} \"$@\"\n")
  set(_file ${_bin}/zig-${_tool})
  if(EXISTS ${_file})
    file(READ ${_file} _old)
  else()
    set(_old "")
  endif()
  if(NOT _old STREQUAL _text)
    file(WRITE ${_file}.new "${_text}")
    file(CHMOD ${_file}.new PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
         GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    file(RENAME ${_file}.new ${_file})
  endif()
endforeach()
set(CMAKE_C_COMPILER ${_bin}/zig-cc)
set(CMAKE_CXX_COMPILER ${_bin}/zig-c++)
set(CMAKE_AR ${_bin}/zig-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_bin}/zig-ranlib CACHE FILEPATH "")

# The version resource: Debian's GNU windres reads the .rc (with the ARM64 target's macros in
# place of its own x86_64 ones) into a .res, and LLVM's cvtres makes an ARM64 object of it.
# CMake takes rc.exe syntax for an RC compiler whose name does not end in windres, so the
# rule is given whole (cmake/zig-aarch64-windows-rules.cmake, read after the platform's).
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(JDBCAUTH_CVTRES llvm-cvtres-14)
set(CMAKE_USER_MAKE_RULES_OVERRIDE ${CMAKE_CURRENT_LIST_DIR}/zig-aarch64-windows-rules.cmake)

# The test bed's allocator renames (COFF has no partial link with --wrap).
set(JDBCAUTH_LLVM_OBJCOPY llvm-objcopy-14)
set(JDBCAUTH_LLVM_AR llvm-ar-14)

# Zig's lld takes neither --no-insert-timestamp nor -Brepro: the build zeroes the time stamp
# after the link (cmake/zerotimestamp.cmake), and -municode is ignored (the test programs get
# their wide main from testbed/wine/wmainentry.cpp).
set(JDBCAUTH_ZIG_TOOLCHAIN ON)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
