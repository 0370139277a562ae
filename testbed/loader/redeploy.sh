# shellcheck shell=bash
# An application server that redeploys a web application holding the release's jar: Debian's
# Tomcat 10, on a free loopback port of its own, deploys a small web application (the jar in
# WEB-INF/lib, RedeployLoginServlet and the login client in WEB-INF/classes) and redeploys it ten
# times by replacing its WAR. Each deployment loads a copy of the module of its own and logs alice
# in to the loopback PostgreSQL with Kerberos; after the fifth the VM collects the class loaders
# of the earlier ones (their module copies unload while the current one logs in). Then the Tomcat
# VM's /proc/PID/maps must hold one provider (libsecur32.so), however many module copies came.
# Sourced by scripts/test-loader.sh once its realm, PostgreSQL and bundle are up (WORK, JAR,
# PGPORT, EnvCase, Pass, Fail):
#
#   RedeployCase

TOMCAT_HOME=/usr/share/tomcat10
REDEPLOYS=10

# TomcatGet PORT [QUERY]: the web application's answer, empty while it is not deployed.
TomcatGet() {
    curl -s -m 30 -f "http://127.0.0.1:$1/login/${2:+?$2}" 2>/dev/null || true
}

# AwaitDeployment PORT PREVIOUS [QUERY]: waits up to 60 s for a deployment other than PREVIOUS
# to log alice in; prints its answer's first line, or returns 1.
AwaitDeployment() {
    local port=$1 previous=$2 query=${3:-} answer deadline=$((SECONDS + 60))
    while [ "$SECONDS" -lt "$deadline" ]; do
        answer=$(TomcatGet "$port" "$query")
        case $answer in
        deployment=*" current_user=alice"*)
            if [ "${answer%% *}" != "$previous" ]; then
                head -n 1 <<<"$answer"
                return 0
            fi
            ;;
        "login failed"*)
            echo "$answer" >&2
            return 1
            ;;
        esac
        sleep 0.2
    done
    return 1
}

# MappedFiles PID NAME: "FILES DELETED KIB" of the files called NAME mapped into PID: distinct
# files (device and inode), how many of them are deleted, and the KiB of all their mappings.
MappedFiles() {
    local range device inode path rest files=0 deleted=0 bytes=0
    local -A seen=()
    while read -r range _ _ device inode path rest; do
        [ "${path##*/}" = "$2" ] || continue
        bytes=$((bytes + 16#${range#*-} - 16#${range%-*}))
        [ -z "${seen["$device $inode"]:-}" ] || continue
        seen["$device $inode"]=1
        files=$((files + 1))
        [ "$rest" != "(deleted)" ] || deleted=$((deleted + 1))
    done <"/proc/$1/maps"
    echo "$files $deleted $((bytes / 1024))"
}

RedeployCase() {
    local dir=$WORK/redeploy port pid=0 attempt answer previous="" logins=0 start=$SECONDS
    local files=0 deleted=0 kib=0 modules=0 modules_deleted=0 modules_kib=0
    echo "=== Tomcat redeploying the jar's web application $REDEPLOYS times ==="
    mkdir -p "$dir/webapp/WEB-INF/classes" "$dir/webapp/WEB-INF/lib" "$dir/base/conf" "$dir/base/webapps" \
        "$dir/base/logs" "$dir/base/temp" "$dir/base/work"
    RunToLog "$dir/javac.log" javac --release 17 -d "$dir/webapp/WEB-INF/classes" \
        -cp "$TOMCAT_HOME/lib/servlet-api.jar:$JAR" "$ROOT/java/src/com/tarqo/authtest/PgGssLogin.java" \
        "$ROOT/testbed/loader/RedeployLoginServlet.java" || { Fail loader-redeploy "javac"; return 0; }
    cp "$ROOT/testbed/loader/web.xml" "$dir/webapp/WEB-INF/"
    cp "$JAR" "$dir/webapp/WEB-INF/lib/"
    (cd "$dir/webapp" && zip -q -r "$dir/login.war" .)
    # Each WAR a second apart and in the past: Tomcat takes a changed WAR once it is a second old.
    local stamp=$(($(date +%s) - 2 * REDEPLOYS - 5))
    touch -d "@$stamp" "$dir/login.war"
    cp -p "$dir/login.war" "$dir/base/webapps/login.war"

    for attempt in 1 2 3; do
        port=$(FreePort) || break
        cat >"$dir/base/conf/server.xml" <<EOF
<Server port="-1" shutdown="SHUTDOWN">
  <Service name="Catalina">
    <Connector address="127.0.0.1" port="$port" protocol="HTTP/1.1"/>
    <Engine name="Catalina" defaultHost="localhost" backgroundProcessorDelay="1">
      <Host name="localhost" appBase="$dir/base/webapps" unpackWARs="true" autoDeploy="true"/>
    </Engine>
  </Service>
</Server>
EOF
        (
            EnvCase
            export XDG_CACHE_HOME=$dir/home/.cache
            cd "$dir/base" || exit 1
            exec setsid java -Xcheck:jni -Xmx256m -XX:+UseSerialGC -Dtq.test.pgPort="$PGPORT" \
                --add-opens=java.base/java.lang=ALL-UNNAMED --add-opens=java.base/java.io=ALL-UNNAMED \
                --add-opens=java.base/java.util=ALL-UNNAMED --add-opens=java.base/java.util.concurrent=ALL-UNNAMED \
                --add-opens=java.rmi/sun.rmi.transport=ALL-UNNAMED \
                -Dcatalina.home="$TOMCAT_HOME" -Dcatalina.base="$dir/base" -Djava.io.tmpdir="$dir/base/temp" \
                -cp "$TOMCAT_HOME/bin/bootstrap.jar:$TOMCAT_HOME/bin/tomcat-juli.jar" \
                org.apache.catalina.startup.Bootstrap start
        ) >"$dir/tomcat-$attempt.log" 2>&1 &
        pid=$!
        OnExit StopSession "$pid"
        if answer=$(AwaitDeployment "$port" ""); then
            break
        fi
        StopSession "$pid"
        pid=0
        grep -q "Address already in use" "$dir/tomcat-$attempt.log" || break
    done
    if [ "$pid" = 0 ]; then
        tail -n 40 "$dir"/tomcat-*.log
        Fail loader-redeploy "Tomcat did not deploy the web application"
        return 0
    fi
    echo "  deployment 0: $answer"
    previous=${answer%% *}
    logins=1
    local i query
    for i in $(seq 1 "$REDEPLOYS"); do
        cp "$dir/login.war" "$dir/base/.login.war.new"
        touch -d "@$((stamp + 2 * i))" "$dir/base/.login.war.new"
        mv "$dir/base/.login.war.new" "$dir/base/webapps/login.war"
        query=""
        [ "$i" -ne $((REDEPLOYS / 2)) ] || query=gc=1
        answer=$(AwaitDeployment "$port" "$previous" "$query") || break
        echo "  deployment $i${query:+ (after a collection)}: $answer"
        previous=${answer%% *}
        logins=$((logins + 1))
    done
    read -r files deleted kib < <(MappedFiles "$pid" libsecur32.so) || true
    read -r modules modules_deleted modules_kib < <(MappedFiles "$pid" libTQJDBCAuth03.so) || true
    echo "  after $((logins - 1)) redeploys: providers: $files file(s) mapped ($deleted deleted, $kib KiB);" \
        "module copies: $modules ($modules_deleted deleted, $modules_kib KiB)"
    StopSession "$pid"
    cat "$dir/tomcat-$attempt.log" >"$WORK/loader-redeploy.log"
    if [ "$logins" -eq $((REDEPLOYS + 1)) ]; then
        Pass loader-redeploy-logins
    else
        tail -n 40 "$WORK/loader-redeploy.log"
        Fail loader-redeploy-logins "$logins of $((REDEPLOYS + 1)) deployments logged alice in"
    fi
    if [ "$logins" -eq $((REDEPLOYS + 1)) ] && [ "$files" -eq 1 ] && [ "$deleted" -le 1 ]; then
        Pass loader-redeploy-one-provider
    else
        Fail loader-redeploy-one-provider "$files provider files mapped ($deleted deleted) after $((logins - 1)) redeploys"
    fi
    if grep -q "WARNING in native method" "$WORK/loader-redeploy.log"; then
        Fail loader-redeploy-jni "-Xcheck:jni: $(grep -m 1 'WARNING in native method' "$WORK/loader-redeploy.log")"
    else
        Pass loader-redeploy-jni
    fi
    echo "  ($((SECONDS - start)) s)"
}
