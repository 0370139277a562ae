# Link maps (-DJDBCAUTH_LINK_MAPS=ON, as scripts/release.sh builds): every library and program
# is linked through cmake/linkmap.sh, which keeps the linker's map in <build>/linkmaps/, so the
# release lists what each file really links in. Included before the first target, after the
# toolchain file has set its own launchers, which it wraps.
option(JDBCAUTH_LINK_MAPS "Keep each link's map in linkmaps/ of the build folder" OFF)
if(JDBCAUTH_LINK_MAPS)
  if(JDBCAUTH_ZIG)
    set(_linkmap_zig ${JDBCAUTH_ZIG})
  else()
    set(_linkmap_zig -)
  endif()
  foreach(_lang C CXX)
    set(CMAKE_${_lang}_LINKER_LAUNCHER bash ${CMAKE_CURRENT_LIST_DIR}/linkmap.sh
        ${CMAKE_BINARY_DIR}/linkmaps ${_linkmap_zig} -- ${CMAKE_${_lang}_LINKER_LAUNCHER})
  endforeach()
endif()
