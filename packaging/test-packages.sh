#!/usr/bin/env bash
# Checks the Debian packages as a user gets them: lintian, then installs both on this machine
# (as root, with dpkg -i), checks what they put there, runs the service, and purges them again.
# With systemd as PID 1 the service is started with systemctl; otherwise the unit's ExecStart
# runs by hand as its user, with its environment, a notification socket and the journal's
# stream variable, as systemd would run it.
# Usage: packaging/test-packages.sh [folder with the .deb files]   (default build/packages)
set -euo pipefail
cd "$(dirname "$0")/.."
debs=${1:-build/packages}
server_deb=$(ls "$debs"/kavrel-server_*.deb)
client_deb=$(ls "$debs"/kavrel-client_*.deb)
work=$(mktemp -d)
failures=0
pass=0

check() {  # check "what" command...
    local what=$1
    shift
    if "$@" >"$work/out" 2>&1; then
        pass=$((pass + 1))
        echo "ok: $what"
    else
        failures=$((failures + 1))
        echo "FAILED: $what"
        sed 's/^/    /' "$work/out" | tail -40
    fi
}

for p in kavrel-server kavrel-client; do
    if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        echo "packages: $p is installed on this machine already; not touching it (test skipped)"
        exit 0
    fi
done
[ "$(id -u)" -eq 0 ] || { echo "packages: run as root (it installs the packages)" >&2; exit 1; }

cleanup() {
    [ -n "${server_pid:-}" ] && kill "$server_pid" 2>/dev/null || true
    [ -n "${notify_pid:-}" ] && kill "$notify_pid" 2>/dev/null || true
    dpkg --purge kavrel-server kavrel-client >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

# --- the package files ---------------------------------------------------------------------------
lintian_ok() { lintian --fail-on error --suppress-tags-from-file /dev/null "$@"; }
check "lintian reports no errors (kavrel-server)" lintian_ok "$server_deb"
check "lintian reports no errors (kavrel-client)" lintian_ok "$client_deb"
echo "lintian's other remarks:"
lintian --fail-on none "$server_deb" "$client_deb" | sed 's/^/    /' || true

check "dpkg -i installs both" dpkg -i "$server_deb" "$client_deb"

has_files() { for f in "$@"; do [ -e "$f" ] || { echo "missing: $f"; return 1; }; done; }
for program in KavrelServer KavrelClient; do
    id=org.kavrel.$program
    check "$program: program, entry, metainfo, icons, manual page, completion" has_files \
        /usr/bin/$program /usr/share/applications/$id.desktop /usr/share/metainfo/$id.metainfo.xml \
        /usr/share/icons/hicolor/{16x16,22x22,24x24,32x32,48x48,64x64,128x128,256x256}/apps/$id.png \
        /usr/share/icons/hicolor/scalable/apps/$id.svg /usr/share/man/man1/$program.1.gz \
        /usr/share/bash-completion/completions/$program
    check "$program --version runs" /usr/bin/$program --version
    check "$program: desktop-file-validate" desktop-file-validate /usr/share/applications/$id.desktop
    check "$program: appstreamcli validate" appstreamcli validate --no-net /usr/share/metainfo/$id.metainfo.xml
    # man -l: no roff warnings, and every option that --help shows is in the page.
    man_renders() {
        local program=$1 page warnings
        page=$(LC_ALL=C.UTF-8 MANWIDTH=100 man -l /usr/share/man/man1/$program.1.gz 2>"$work/man-warnings")
        warnings=$(cat "$work/man-warnings")
        [ -z "$warnings" ] || { echo "man warns: $warnings"; return 1; }
        for option in $(/usr/bin/$program --help | grep -oE '^ +(-[a-zA-Z?], )?--[a-z-]+' |
                        grep -oE -- '--[a-z-]+'); do
            [ "$option" = --help-all ] && continue
            grep -qF -- "$option" <<<"$page" || { echo "not in the manual page: $option"; return 1; }
        done
    }
    check "$program: man -l renders, with every option of --help" man_renders $program
    svg_ok() { grep -q '<svg' "$1" && grep -q 'radialGradient' "$1"; }
    check "$program: scalable icon is an SVG of the drawing" svg_ok /usr/share/icons/hicolor/scalable/apps/$id.svg
done
check "kavrel-server-setup(8) renders" bash -c '[ -z "$(LC_ALL=C.UTF-8 man -l /usr/share/man/man8/kavrel-server-setup.8.gz 2>&1 >/dev/null)" ]'

completes() {  # completes "words typed" expected-word
    bash -c 'source /usr/share/bash-completion/bash_completion
             COMP_LINE=$1; COMP_WORDS=($1); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
             [[ $1 == *" " ]] && { COMP_WORDS+=(""); COMP_CWORD=${#COMP_WORDS[@]}; COMP_CWORD=$((COMP_CWORD - 1)); }
             COMP_POINT=${#1}
             source /usr/share/bash-completion/completions/${COMP_WORDS[0]}
             _kavrel_${COMP_WORDS[0]}
             printf "%s\n" "${COMPREPLY[@]}"' _ "$1" | tee /dev/stderr | grep -qx -- "$2"
}
touch "$work/password.txt"
check "bash completes KavrelServer --con to --config" completes "KavrelServer --con" --config
check "bash completes file names after KavrelClient --password-file" \
    completes "KavrelClient --password-file $work/pass" "$work/password.txt"

# --- the service ---------------------------------------------------------------------------------
unit=/lib/systemd/system/kavrel-server.service
user_ok() {
    id kavrel && id -nG kavrel | grep -qw audio && id -nG kavrel | grep -qw dialout &&
        [ "$(stat -c '%U %a' /var/lib/kavrel)" = "kavrel 700" ]
}
check "system user kavrel in audio and dialout, /var/lib/kavrel its own" user_ok
check "systemd-analyze verify passes on the unit" systemd-analyze verify "$unit"
exposure=$(systemd-analyze security --offline=true "$unit" 2>/dev/null | tail -1)
echo "systemd-analyze security: $exposure"

check "kavrel-server-setup --set-users" kavrel-server-setup --set-users dl1abc,oe3xyz
check "kavrel-server-setup --set-password" bash -c 'echo "pw-under-test" | kavrel-server-setup --set-password'
settings_ok() {
    sed 's/^s:PwdHash=.*/s:PwdHash=.../' /var/lib/kavrel/Kavrel.ini
    ls -l /var/lib/kavrel/Kavrel.ini
    grep -q '^s:User0=DL1ABC$' /var/lib/kavrel/Kavrel.ini && grep -q '^s:User1=OE3XYZ$' /var/lib/kavrel/Kavrel.ini &&
        grep -q '^s:PwdHash=pbkdf2' /var/lib/kavrel/Kavrel.ini &&
        ! grep -q 'pw-under-test' /var/lib/kavrel/Kavrel.ini &&
        [ "$(stat -c '%U %a' /var/lib/kavrel/Kavrel.ini)" = "kavrel 600" ]
}
check "the service's settings hold the users and only the password's hash, owner-only" settings_ok

# Two free ports the server takes (1 to 49151, below the kernel's ephemeral range).
read -r port tls_port < <(python3 -c '
import random, socket
found = []
for port in random.sample(range(20000, 32000), 200):
    s = socket.socket()
    try:
        s.bind(("", port))
    except OSError:
        continue
    found.append(str(port))
    if len(found) == 2:
        break
print(" ".join(found))')
# PTT through Hamlib's dummy radio: the radio library runs under the unit's restrictions too.
options="--port $port --input-device virtual:tone:440 --output-device virtual:null --rig-model 1"
client() {
    KAVREL_PASSWORD=pw-under-test XDG_CONFIG_HOME="$work/client" /usr/bin/KavrelClient --headless \
        --host 127.0.0.1 --port "$port" --user OE3XYZ --output-device virtual:null \
        --input-device virtual:silence "$@"
}
tls_client() {
    KAVREL_PASSWORD=pw-under-test XDG_CONFIG_HOME="$work/tls-client" /usr/bin/KavrelClient --headless \
        --host 127.0.0.1 --port "$tls_port" --user DL1ABC --tls-fingerprint "$owner_fingerprint" \
        --output-device virtual:null --input-device virtual:silence --transmit --ptt
}
# The fingerprint of the certificate the TLS port presents, as anyone's TLS tool sees it.
served_fingerprint() {
    local fingerprint
    fingerprint=$(openssl s_client -connect "127.0.0.1:$tls_port" </dev/null 2>/dev/null |
        openssl x509 -noout -fingerprint -sha256) || return 1
    echo "served: ${fingerprint#*=}, expected: $owner_fingerprint"
    [ "SHA256:${fingerprint#*=}" = "$owner_fingerprint" ]
}
wait_for() {  # wait_for seconds command...
    local t=$1
    shift
    for _ in $(seq $((t * 10))); do "$@" && return 0; sleep 0.1; done
    return 1
}

# TLS, as the owner of a packaged server turns it on: the port, then a certificate of their
# own whose key only root may read (the service gets copies of its own).
check "kavrel-server-setup --set-tls-port" kavrel-server-setup --set-tls-port "$tls_port"
own_certificate_ok() {
    kavrel-server-setup --tls-fingerprint | tee "$work/own-fingerprint"
    grep -qE '^SHA256:([0-9A-F]{2}:){31}[0-9A-F]{2}$' "$work/own-fingerprint" &&
        [ "$(stat -c '%U %a' /var/lib/kavrel/server-tls.key)" = "kavrel 600" ]
}
check "kavrel-server-setup --tls-fingerprint: the server's own certificate, its key the service's" \
    own_certificate_ok
for name in owner other; do
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
        -subj /CN=radio.example -keyout "$work/$name.key" -out "$work/$name.crt" 2>/dev/null
    chmod 600 "$work/$name.key"
done
owner_fingerprint=SHA256:$(openssl x509 -in "$work/owner.crt" -noout -fingerprint -sha256 | cut -d= -f2)
wrong_pair_refused() {
    ! kavrel-server-setup --set-tls-certificate "$work/owner.crt" --set-tls-key "$work/other.key" &&
        ! grep -q 'TlsCertificateFile=.' /var/lib/kavrel/Kavrel.ini && [ ! -e /var/lib/kavrel/tls-key.pem ] &&
        [ -z "$(find /var/lib/kavrel -name '.setup.*')" ]
}
check "a key that is not the certificate's is refused; nothing changes" wrong_pair_refused
owner_certificate_ok() {
    kavrel-server-setup --set-tls-certificate "$work/owner.crt" --set-tls-key "$work/owner.key" |
        tee "$work/set-certificate"
    grep -qF "$owner_fingerprint" "$work/set-certificate" &&
        [ "$(kavrel-server-setup --tls-fingerprint)" = "$owner_fingerprint" ] &&
        [ "$(stat -c '%U %a' /var/lib/kavrel/tls-key.pem)" = "kavrel 600" ] &&
        cmp "$work/owner.key" /var/lib/kavrel/tls-key.pem && cmp "$work/owner.crt" /var/lib/kavrel/tls-certificate.pem
}
check "kavrel-server-setup --set-tls-certificate/--set-tls-key: copies the service's own, key 0600" \
    owner_certificate_ok
# What a run of KavrelServer --config as root leaves behind: the next setup gives it back.
chown root:root /var/lib/kavrel/Kavrel.ini
given_back() {
    kavrel-server-setup --set-plain-port on &&
        [ "$(stat -c '%U %a' /var/lib/kavrel/Kavrel.ini)" = "kavrel 600" ]
}
check "a settings file left to root is given back to kavrel" given_back
all_kavrels() {
    find /var/lib/kavrel -printf '%u %m %p\n'
    [ -z "$(find /var/lib/kavrel ! -user kavrel)" ]
}
check "every file under /var/lib/kavrel is kavrel's" all_kavrels

if [ -d /run/systemd/system ]; then
    echo "systemd runs as PID 1: testing the service through systemctl"
    echo "systemd-analyze security kavrel-server: $(systemd-analyze security kavrel-server | tail -1)"
    echo "KAVREL_SERVER_OPTIONS=\"$options\"" >/etc/default/kavrel-server
    check "systemctl start kavrel-server (Type=notify: returns once ready)" systemctl start kavrel-server
    check "the service is active" systemctl is-active kavrel-server
    # 65536, or as near as the service manager's own hard limit lets it go (a container's).
    limit_ok() {
        local expected=65536 ceiling
        ceiling=$(awk '/^Max open files/ {print $5}' /proc/1/limits)
        [ "$ceiling" = unlimited ] || [ "$ceiling" -ge $expected ] || expected=$ceiling
        grep '^Max open files' "/proc/$(systemctl show -P MainPID kavrel-server)/limits" | tee /dev/stderr |
            grep -qE " $expected +$expected "
    }
    check "the service may hold 65536 descriptors" limit_ok
    restricted() {
        local pid
        pid=$(systemctl show -P MainPID kavrel-server)
        grep -P '^Seccomp:\t2$' "/proc/$pid/status" && grep -E ' /proc .*subset=pid' "/proc/$pid/mountinfo" &&
            systemctl show -p MemoryMax -p MemoryDenyWriteExecute kavrel-server | tee /dev/stderr |
            grep -qx 'MemoryMax=536870912'
    }
    check "the unit's restrictions are in force (system call filter, /proc of processes only)" restricted
    client >"$work/client.log" 2>&1 &
    client_pid=$!
    tls_client >"$work/tls-client.log" 2>&1 &
    tls_client_pid=$!
    check "a client logs in" wait_for 10 grep -q 'Codec' "$work/client.log"
    check "a client logs in over TLS, pinning the owner's certificate" \
        wait_for 10 grep -q 'Codec' "$work/tls-client.log"
    check "the TLS port presents the owner's certificate (openssl s_client)" served_fingerprint
    keyed() { journalctl -u kavrel-server -o cat --no-pager | grep -q '^PTT on'; }
    check "the TLS client keys the radio through Hamlib" wait_for 10 keyed
    check "systemctl stop kavrel-server" systemctl stop kavrel-server
    client_status=0 tls_client_status=0
    wait "$client_pid" || client_status=$?
    wait "$tls_client_pid" || tls_client_status=$?
    check "the clients heard the goodbye (exit 5, Server Shutdown)" \
        bash -c "[ $client_status -eq 5 ] && grep -q 'Server Shutdown' '$work/client.log' &&
                 [ $tls_client_status -eq 5 ] && grep -q 'Server Shutdown' '$work/tls-client.log'"
    check "every file under /var/lib/kavrel is still kavrel's" all_kavrels
    # A loop that stops turning stops feeding the watchdog: the service is restarted (with a
    # short watchdog and abort time for the test).
    mkdir -p /run/systemd/system/kavrel-server.service.d
    printf '[Service]\nWatchdogSec=2\nTimeoutAbortSec=2\nRestartSec=1\n' \
        >/run/systemd/system/kavrel-server.service.d/watchdog-test.conf
    systemctl daemon-reload
    systemctl start kavrel-server
    frozen=$(systemctl show -P MainPID kavrel-server)
    kill -STOP "$frozen"
    restarted() {
        local now
        now=$(systemctl show -P MainPID kavrel-server)
        [ "$now" != 0 ] && [ "$now" != "$frozen" ] && systemctl is-active --quiet kavrel-server
    }
    check "a frozen server is restarted by the watchdog" wait_for 40 restarted
    check "the journal says why" bash -c "journalctl -u kavrel-server --no-pager | grep -i 'watchdog timeout'"
    systemctl stop kavrel-server
    rm -r /run/systemd/system/kavrel-server.service.d
    systemctl daemon-reload
    journal_ok() {
        local lines
        lines=$(journalctl -u kavrel-server -o verbose --no-pager)
        journalctl -u kavrel-server -o cat --no-pager
        grep -q 'MESSAGE=Settings stored' <<<"$lines" && grep -q 'PRIORITY=6' <<<"$lines" &&
            ! grep -qE 'MESSAGE=(<[0-9]>|[0-9]{2}:[0-9]{2}:[0-9]{2} )' <<<"$lines"
    }
    check "the journal holds its lines with priorities, without time stamps of their own" journal_ok
    # A start that cannot work: systemctl says so, the error is in the journal at priority 3.
    echo 'KAVREL_SERVER_OPTIONS="--input-device virtual:nonsense"' >/etc/default/kavrel-server
    check "a start that cannot work fails" bash -c '! systemctl start kavrel-server'
    error_logged() {
        journalctl -u kavrel-server -p err -o cat --no-pager | tee "$work/errors"
        grep -q 'Error: Unknown virtual capture device' "$work/errors"
    }
    check "its error is in the journal at priority err" error_logged
    systemctl stop kavrel-server
else
    echo "systemd is not PID 1 here: running the unit's ExecStart by hand as the user kavrel"
    # What the unit runs, its variables expanded as systemd does ($VAR: split into words).
    exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
    export KAVREL_SERVER_OPTIONS=$options
    # shellcheck disable=SC2086
    eval "set -- $exec_start"
    command_line=()
    for word in "$@"; do
        if [ "$word" = '$KAVREL_SERVER_OPTIONS' ]; then
            # shellcheck disable=SC2206
            command_line+=($KAVREL_SERVER_OPTIONS)
        else
            command_line+=("$word")
        fi
    done
    echo "    ${command_line[*]}"
    # The notification socket systemd would offer, and standard error as a stream named by
    # JOURNAL_STREAM.
    python3 - "$work/notify" >"$work/notify.log" 2>&1 <<'PY' &
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
import os; os.chmod(sys.argv[1], 0o777)
s.settimeout(60)
while True:
    print(s.recv(4096).decode(), flush=True)
PY
    notify_pid=$!
    wait_for 5 test -S "$work/notify"
    chmod 755 "$work"
    touch "$work/journal"
    chmod 666 "$work/journal"
    journal_stream=$(stat -c '%d:%i' "$work/journal")
    (cd /var/lib/kavrel &&
        exec setpriv --reuid kavrel --regid kavrel --init-groups --no-new-privs -- env -i PATH=/usr/bin:/bin \
            HOME=/var/lib/kavrel NOTIFY_SOCKET="$work/notify" JOURNAL_STREAM="$journal_stream" \
            WATCHDOG_USEC=1000000 \
            "${command_line[@]}" 2>>"$work/journal") &
    server_pid=$!
    check "READY=1 reaches the notification socket" wait_for 20 grep -q 'READY=1' "$work/notify.log"
    check "listening once ready" grep -q '<6>Server active' "$work/journal"
    check "WATCHDOG=1 keep-alives follow" wait_for 5 grep -q 'WATCHDOG=1' "$work/notify.log"
    client >"$work/client.log" 2>&1 &
    client_pid=$!
    tls_client >"$work/tls-client.log" 2>&1 &
    tls_client_pid=$!
    check "a client logs in with the users and password set by kavrel-server-setup" \
        wait_for 10 grep -q 'Codec' "$work/client.log"
    check "a client logs in over TLS, pinning the owner's certificate" \
        wait_for 10 grep -q 'Codec' "$work/tls-client.log"
    check "the TLS port presents the owner's certificate (openssl s_client)" served_fingerprint
    check "the TLS client keys the radio through Hamlib" wait_for 10 grep -q '^<6>PTT on' "$work/journal"
    kill -TERM "$server_pid"
    server_status=0
    wait "$server_pid" || server_status=$?
    server_pid=
    client_status=0 tls_client_status=0
    wait "$client_pid" || client_status=$?
    wait "$tls_client_pid" || tls_client_status=$?
    check "SIGTERM ends the server cleanly (exit 0)" bash -c "echo exit status $server_status; cat '$work/journal'; [ $server_status -eq 0 ]"
    check "the clients heard the goodbye (exit 5, Server Shutdown)" \
        bash -c "[ $client_status -eq 5 ] && grep -q 'Server Shutdown' '$work/client.log' &&
                 [ $tls_client_status -eq 5 ] && grep -q 'Server Shutdown' '$work/tls-client.log'"
    check "every file under /var/lib/kavrel is still kavrel's" all_kavrels
    journal_ok() {
        cat "$work/journal"
        grep -q '^<6>Settings stored$' "$work/journal" && ! grep -qE '^[0-9]{2}:[0-9]{2}:[0-9]{2} ' "$work/journal"
    }
    check "journal format: priority prefixes, no time stamps" journal_ok
fi

# --- removal -------------------------------------------------------------------------------------
check "dpkg --purge removes both" dpkg --purge kavrel-server kavrel-client
gone() { for f in "$@"; do [ ! -e "$f" ] || { echo "left behind: $f"; return 1; }; done; }
check "nothing left behind" gone /usr/bin/KavrelServer /usr/bin/KavrelClient "$unit" \
    /var/lib/kavrel /etc/default/kavrel-server /usr/share/applications/org.kavrel.KavrelClient.desktop

echo "packages: $pass passed, $failures failed"
[ "$failures" -eq 0 ]
