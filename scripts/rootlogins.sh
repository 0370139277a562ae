# shellcheck shell=bash
# PostgreSQL logins as alice from inside a cached Debian root (testbed/fixtures/oldroot.sh,
# armroot.sh, ppc64elroot.sh, s390xroot.sh), shared by scripts/test-oldroot.sh, test-arm64.sh and
# scripts/qemusuite.sh. Sourced after lib.sh
# and MakeWorkDir (WORK must be open to the postgres user: MakeWorkDir NAME 755):
#
#   BuildReleaseBundle             the release bundle (scripts/release.sh, or the one kept for
#                                  the same sources and packages) in WORK/dist; sets BUNDLE
#   CompileLoginClient             the demo client PgGssLogin against the bundle's jar; sets LOGIN_CP
#   StartLoginServers [ROOTDIR]    a loopback realm with alice's ticket, PostgreSQL trusting it,
#                                  and alice's NTLM user file; sets PGPORT. With ROOTDIR (an amd64
#                                  root), the server checks NTLM with that root's gss-ntlmssp
#   LoginFromRoot FIXTURE JAVA LIBDIR PACKAGE [LABEL [NAME=VALUE...]]
#                                  one Java VM inside the root logs alice in with PACKAGE through
#                                  the module in LIBDIR (on java.library.path), under -Xcheck:jni,
#                                  with the realm's environment and the variables given. With
#                                  LIBDIR "" only the jar serves the module (its copy for the VM's
#                                  platform, which the VM must report loading); FIXTURE "host"
#                                  runs the VM on this machine instead of in a root
#
# The root shares the host's loopback: the KDC and PostgreSQL run on the host, and WORK is bound
# at the same path inside the root, so the realm's files, the ticket cache and the module are
# where the host put them.

# The suites that test the release's files share one bundle: release.sh gives the same files for
# the same tracked files and the same installed packages, so the bundle made for that key is kept
# in BUILD_ROOT/release-bundle (one key at a time) and copied into WORK/dist; a change of either
# makes it anew. test-release.sh, which checks the building itself, always builds its own.
ReleaseBundleKey() {
    git -C "$ROOT" rev-parse --is-inside-work-tree >/dev/null 2>&1 || return 1
    {
        (cd "$ROOT" && git ls-files -z | xargs -0 sha256sum 2>&1)
        dpkg-query -W
        bash "$ROOT/scripts/zig.sh" pin
    } | sha256sum | cut -c1-24
}

BuildReleaseBundle() {
    local start=$SECONDS key cache stage made=made
    cache=$BUILD_ROOT/release-bundle
    mkdir -p "$cache" "$WORK/dist"
    key=$(ReleaseBundleKey) || key=uncached-$$
    (
        flock 8
        if [ ! -d "$cache/$key" ]; then
            stage=$(mktemp -d "$cache/.new.XXXXXX")
            RunToLog "$WORK/release.log" env RELEASE_DIST_DIR="$stage" RELEASE_ALLOW_DIRTY=1 \
                bash "$ROOT/scripts/release.sh" || { rm -rf "$stage"; exit 1; }
            find "$cache" -mindepth 1 -maxdepth 1 ! -name lock ! -name "$(basename "$stage")" -exec rm -rf {} +
            mv "$stage" "$cache/$key"
        fi
        cp -a "$cache/$key"/TQJDBCAuth03-* "$WORK/dist/"
        case $key in uncached-*) rm -rf "${cache:?}/$key" ;; esac
    ) 8>"$cache/lock" || return 1
    [ -s "$WORK/release.log" ] || made=reused
    BUNDLE=$(find "$WORK/dist" -mindepth 1 -maxdepth 1 -type d -name 'TQJDBCAuth03-*' | head -n 1)
    [ -n "$BUNDLE" ] || { echo "$SCRIPT_NAME: release.sh wrote no bundle" >&2; return 1; }
    echo "release bundle $(basename "$BUNDLE") $made in $((SECONDS - start)) s"
}

CompileLoginClient() {
    mkdir -p "$WORK/classes"
    # The bundle's own class, built for Java 8; the client for the roots' Java 17.
    RunToLog "$WORK/javac.log" javac --release 17 -d "$WORK/classes" -cp "$BUNDLE/TQJDBCAuth03.jar" \
        "$ROOT/java/src/com/tarqo/authtest/PgGssLogin.java" || return 1
    LOGIN_CP=$BUNDLE/TQJDBCAuth03.jar:$WORK/classes
}

# NtlmAcceptorRealm ROOTDIR: WORK/realm-ntlm, the realm as postgres.sh reads it, whose server.env
# gives the server the gss-ntlmssp plugin of ROOTDIR as its NTLM mechanism (GSS_MECH_CONFIG), with
# the libraries it needs that this machine lacks. gss-ntlmssp 0.7 (Debian 11, Ubuntu 20.04)
# writes NTLM messages without the Version field (a NEGOTIATE_MESSAGE of 32 bytes), which
# gss-ntlmssp 1.0 and later refuse as an acceptor ("Invalid token was supplied: Failed to decode
# data"); an acceptor of the same generation takes them.
NtlmAcceptorRealm() {
    local rootdir=$1 view=$WORK/realm-ntlm plugin needed found known
    plugin=$rootdir/usr/lib/x86_64-linux-gnu/gssntlmssp/gssntlmssp.so
    [ -f "$plugin" ] || { echo "$SCRIPT_NAME: no gss-ntlmssp plugin in $rootdir" >&2; return 1; }
    mkdir -p "$view/lib"
    cp "$WORK/realm/krb5.conf" "$WORK/realm/service.keytab" "$view/"
    {
        cat "$WORK/realm/env.sh"
        echo "export NTLM_DOMAIN='$(head -n 1 "$WORK/realm/ntlm.users" | cut -d: -f1)'"
    } >"$view/env.sh"
    (umask 077; cp "$WORK/realm/ntlm.users" "$view/ntlm.users")
    chown postgres: "$view/ntlm.users"
    known=$(ldconfig -p)
    for needed in $(objdump -p "$plugin" | awk '$1 == "NEEDED" { print $2 }'); do
        grep -q "^[[:space:]]*$needed " <<<"$known" && continue
        found=$(find "$rootdir/usr/lib/x86_64-linux-gnu" "$rootdir/lib/x86_64-linux-gnu" -maxdepth 1 \
            -name "$needed" 2>/dev/null | head -n 1)
        [ -n "$found" ] || { echo "$SCRIPT_NAME: $needed of the NTLM plugin is in neither $rootdir nor here" >&2; return 1; }
        cp -L "$found" "$view/lib/"
    done
    echo "gssntlmssp_v1 1.3.6.1.4.1.311.2.2.10 $plugin" >"$view/mech.conf"
    printf '%s\n' "NTLM_USER_FILE=$view/ntlm.users" "GSS_MECH_CONFIG=$view/mech.conf" \
        "LD_LIBRARY_PATH=$view/lib" >"$view/server.env"
    chmod -R a+rX "$view/lib" "$view/mech.conf"
}

StartLoginServers() {
    local realm_for_server=$WORK/realm
    StartFixture realm "$WORK/realm" || return 1
    bash "$FIXTURES/realm.sh" kinit "$WORK/realm" alice || return 1
    if [ $# -gt 0 ]; then
        NtlmAcceptorRealm "$1" || return 1
        realm_for_server=$WORK/realm-ntlm
    fi
    StartFixture postgres "$WORK/pg" "$realm_for_server" || return 1
    # gss-ntlmssp takes the first entry of the user file as the current logon: alice's.
    (umask 077; grep '^[^:]*:alice:' "$WORK/realm/ntlm.users" >"$WORK/alice.ntlm") || return 1
    # shellcheck disable=SC1091
    PGPORT=$(. "$WORK/pg/env.sh" && echo "$PGPORT")
}

LoginFromRoot() {
    local fixture=$1 java=$2 libdir=$3 package=$4 label=${5:-$4} log rc=0 start=$SECONDS
    shift $(($# < 5 ? $# : 5))
    log=$WORK/login-$label.log
    local runner=(bash "$FIXTURES/$fixture.sh" run --bind "$WORK" --)
    [ "$fixture" != host ] || runner=()
    # shellcheck disable=SC2016
    "${runner[@]}" /bin/bash -c '
        . "$1/realm/env.sh"
        export NTLM_USER_FILE=$1/alice.ntlm
        if [ -n "$3" ]; then where=-Djava.library.path=$3; else where=-Dtq.jdbcauth.native.verbose=true; fi
        exec env "${@:7}" "$2" -Xcheck:jni "$where" -cp "$4" \
            com.tarqo.authtest.PgGssLogin 127.0.0.1 "$5" alice postgres postgres/localhost "$6"
    ' login "$WORK" "$java" "$libdir" "$LOGIN_CP" "$PGPORT" "$package" "$@" >"$log" 2>&1 || rc=$?
    sed 's/^/    /' "$log"
    echo "    ($((SECONDS - start)) s, VM exit $rc)"
    if grep -q 'WARNING in native method' "$log"; then
        Fail "$label login" "-Xcheck:jni: $(grep -m1 'WARNING in native method' "$log")"
    elif [ -z "$libdir" ] && ! grep -q "^TQJDBCAuth03: loaded .* (the jar's copy" "$log"; then
        Fail "$label login" "the VM did not report loading the jar's copy"
    elif [ "$rc" -ne 0 ] || ! grep -q '^package=.* current_user=alice$' "$log"; then
        Fail "$label login" "VM exit $rc, no current_user=alice: $(grep -m1 -E 'Error|Exception|FAILED' "$log" | cut -c1-300)"
    else
        Pass "$label login"
    fi
}
