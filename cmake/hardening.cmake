# Hardening of everything the project builds, as distributions ship native code; the release
# checks (testbed/release/checkhardening.py) read each property back from the built files.
#
# Build paths never reach the output either, so that two checkouts in different directories
# build the same bytes.
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=
                    -ffile-prefix-map=${CMAKE_BINARY_DIR}/=)

if(WIN32)
  # ASLR and DEP: a relocatable image (its .reloc section kept), randomised base (high-entropy
  # on 64-bit), non-executable data. No time stamp in the headers.
  set(JDBCAUTH_PE_HARDENING -Wl,--dynamicbase -Wl,--nxcompat)
  # Zig's lld has no switch for it: the ARM64 build zeroes the stamp after the link instead.
  if(NOT JDBCAUTH_ZIG_TOOLCHAIN)
    list(APPEND JDBCAUTH_PE_HARDENING -Wl,--no-insert-timestamp)
  endif()
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    list(APPEND JDBCAUTH_PE_HARDENING -Wl,--high-entropy-va)
  endif()
  add_link_options(${JDBCAUTH_PE_HARDENING})
else()
  add_compile_options(-fstack-protector-strong)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i.86)$")
    add_compile_options(-fcf-protection=full)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    # Arm's counterpart of CET: return addresses signed (PAC) and BTI landing pads. Debian
    # 12's crt files carry no BTI note, so the output is not marked BTI; PAC works regardless.
    add_compile_options(-mbranch-protection=standard)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(ppc64le|s390x)$")
    # Neither has control-flow protection at its floor (POWER8's code cannot use POWER10's
    # hashst/hashchk; IBM Z has none): what GCC offers there is stack-clash protection, every
    # frame larger than a page probed page by page, so no allocation jumps the guard page.
    add_compile_options(-fstack-clash-protection)
  endif()
  # _FORTIFY_SOURCE needs the optimiser and does not mix with the sanitizers. musl has no
  # checking functions (Alpine adds them through its fortify-headers package), so it means
  # nothing there.
  if(NOT JDBCAUTH_SANITIZE AND NOT JDBCAUTH_MUSL)
    add_compile_options($<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE>
                        $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  endif()
  # Full RELRO and a non-executable stack for every shared library and program.
  add_link_options(-Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack)
  # CET: every object the project compiles has the IBT and shadow-stack property, but Debian
  # 12's crti.o and crtn.o have none, so the linker would drop it from the output. Their only
  # code is the legacy _init/_fini pair; a library without DT_INIT/DT_FINI (constructors run
  # from .init_array) never has it called, and can carry the property.
  # The musl builds' linker (Zig 0.11's driver) refuses -z ibt, -z shstk and -init, and its
  # libc++ and crt objects carry no CET property: their code has the IBT landing pads
  # (-fcf-protection above), but the file is not marked.
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i.86)$" AND NOT JDBCAUTH_MUSL)
    string(APPEND CMAKE_SHARED_LINKER_FLAGS
           " -Wl,-z,ibt -Wl,-z,shstk -Wl,-init,JdbcAuthNoLegacyInit -Wl,-fini,JdbcAuthNoLegacyFini")
  endif()
endif()
