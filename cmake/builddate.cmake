# The build's date, for the identification strings: SOURCE_DATE_EPOCH when it is set (as
# reproducible-build tools and scripts/release.sh set it), else the date of the last commit, so
# that two builds of one commit carry the same date and no date is ever hand-edited.
#
# Sets JDBCAUTH_BUILD_EPOCH and JDBCAUTH_BUILD_DATE ("YYYY/MM/DD HH:MM:SS", UTC).
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(JDBCAUTH_BUILD_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
else()
  execute_process(COMMAND git -C "${CMAKE_SOURCE_DIR}" log -1 --format=%ct
                  OUTPUT_VARIABLE JDBCAUTH_BUILD_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET RESULT_VARIABLE _git_status)
  if(NOT _git_status EQUAL 0 OR JDBCAUTH_BUILD_EPOCH STREQUAL "")
    message(WARNING "no SOURCE_DATE_EPOCH and no git checkout: the build date is 1970/01/01")
    set(JDBCAUTH_BUILD_EPOCH 0)
  endif()
endif()
if(NOT JDBCAUTH_BUILD_EPOCH MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is not a number of seconds: ${JDBCAUTH_BUILD_EPOCH}")
endif()
# string(TIMESTAMP) reads SOURCE_DATE_EPOCH itself; hand it the chosen value for this one call.
set(_saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(_had_epoch FALSE)
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(_had_epoch TRUE)
endif()
set(ENV{SOURCE_DATE_EPOCH} "${JDBCAUTH_BUILD_EPOCH}")
string(TIMESTAMP JDBCAUTH_BUILD_DATE "%Y/%m/%d %H:%M:%S" UTC)
if(_had_epoch)
  set(ENV{SOURCE_DATE_EPOCH} "${_saved_epoch}")
else()
  unset(ENV{SOURCE_DATE_EPOCH})
endif()
