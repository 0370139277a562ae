# Shared part of the mingw-w64 toolchain files; the including file sets MINGW_TRIPLET and
# CMAKE_SYSTEM_PROCESSOR.
#
# JDBCAUTH_MINGW_THREADS picks Debian's compiler variant: "win32" (the default) for the shipped
# DLL, whose runtime then needs nothing newer than the module itself; "posix" for the test
# programs, since GoogleTest needs std::mutex, which only the posix variant has.
set(CMAKE_SYSTEM_NAME Windows)
if(NOT JDBCAUTH_MINGW_THREADS)
  set(JDBCAUTH_MINGW_THREADS win32)
endif()
if(NOT JDBCAUTH_MINGW_THREADS MATCHES "^(win32|posix)$")
  message(FATAL_ERROR "JDBCAUTH_MINGW_THREADS is win32 or posix, not ${JDBCAUTH_MINGW_THREADS}")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES JDBCAUTH_MINGW_THREADS MINGW_TRIPLET)

set(CMAKE_C_COMPILER ${MINGW_TRIPLET}-gcc-${JDBCAUTH_MINGW_THREADS})
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLET}-g++-${JDBCAUTH_MINGW_THREADS})
set(CMAKE_RC_COMPILER ${MINGW_TRIPLET}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
