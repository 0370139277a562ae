# The glibc floor of the shipped Linux libraries: they load on glibc 2.17 and later (RHEL 7,
# the manylinux2014 policy) although this machine has a newer one.
#
# JdbcAuthGlibcFloor(<target> <version script>) links <target>
#   - with the C++ runtime and libgcc inside, their symbols kept in by <version script>
#     ("local: *"), so nothing depends on the system's libstdc++ or libgcc_s;
#   - with every call of a function newer than the floor renamed to the wrapper in
#     platform/linux/glibcfloor.c, which calls the function's oldest version;
#   - with libdl.so.2 and libpthread.so.0 NEEDED, where old systems keep those old versions.
# Sanitizer builds keep the system's runtime (the sanitizers intercept these calls) and get
# only the version script. testbed/release/checkfloor.py checks the result, and
# testbed/release/floorfixture/ runs a library linked this way.
set(JDBCAUTH_GLIBC_FLOOR_WRAPPED
    dlopen dlsym dladdr dlclose dlerror dlinfo pthread_mutex_trylock pthread_once __pthread_key_create
    pthread_key_create pthread_setspecific pthread_create pthread_detach pthread_condattr_setclock
    _dl_find_object stat fstat lstat explicit_bzero __explicit_bzero_chk)

set(JDBCAUTH_GLIBC_FLOOR_SOURCE ${CMAKE_CURRENT_LIST_DIR}/../platform/linux/glibcfloor.c)

function(JdbcAuthGlibcFloor target version_script)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${version_script})
  target_link_options(${target} PRIVATE -Wl,--version-script=${version_script})
  # musl has no symbol versions to pin, and Zig links its libc++ in statically by itself.
  if(JDBCAUTH_SANITIZE OR JDBCAUTH_MUSL)
    return()
  endif()
  target_sources(${target} PRIVATE ${JDBCAUTH_GLIBC_FLOOR_SOURCE})
  set(_wraps)
  foreach(_name IN LISTS JDBCAUTH_GLIBC_FLOOR_WRAPPED)
    list(APPEND _wraps -Wl,--wrap=${_name})
  endforeach()
  # The runtime's unused parts (std::random_device's getentropy/arc4random among them) go, and
  # so does libm, which the compiler driver adds and nothing calls.
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -Wl,--gc-sections
                      -Wl,--as-needed ${_wraps})
  # ppc64le's linker would otherwise call __tls_get_addr_opt, which came in glibc 2.22.
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL "ppc64le")
    target_link_options(${target} PRIVATE -Wl,--no-tls-get-addr-optimize)
  endif()
  target_link_libraries(${target} PRIVATE
    -Wl,--push-state,--no-as-needed -l:libdl.so.2 -l:libpthread.so.0 -Wl,--pop-state)
endfunction()
