#!/usr/bin/env bash
# WAN benchmark (see "WAN benchmark" in README.md): the real KavrelServer (headless, capturing
# from the probe source) in one network namespace, three real headless KavrelClients in
# another, and wan_impair between them as an emulated internet path (one-way delay, jitter,
# loss, a burst of extra jitter, an outage). The clients' clocks run +100, -100 and 0 ppm off.
# Writes bench/results/NAME.{md,json,png} (NAME: wan, or wan-long with --minutes).
#
# Run it as root: it creates network namespaces and TUN devices (and removes them again, on
# Ctrl+C too). It builds what it needs first, like bench/run-fanout.sh.
#
#   sudo bench/run-wan.sh                    # 150 s: the default timeline below
#   sudo bench/run-wan.sh --minutes 10       # the same events, then steady to 10 minutes
#   sudo bench/run-wan.sh --check            # the path alone, measured with ping
#   sudo bench/run-wan.sh --path udp         # the clients' audio by UDP datagrams
#   sudo bench/run-wan.sh --path udp --profile bursty
#   sudo bench/run-wan.sh --path udp --profile udp-blocked-late --udp-block-at 60
#   sudo bench/run-wan.sh --report-only DIR  # the figures again from logs kept with --keep
#
# Options: --seconds S (run length, default 150), --minutes M, --build-dir DIR (or
# KAVREL_BUILD_DIR; default: scripts/setup.sh and build/), --schedule FILE (wan_impair's phase
# lines instead of the default timeline), --seed N (default 1), --buffer-ms N (the server's
# capture buffer, default 10 as the server's own), --name NAME (results file name), --keep DIR (keep the raw logs),
# --path tcp|tls|udp (default tcp: the plain port; tls: the TLS port, UDP off; udp: the TLS
# port with voice datagrams: TLS tells the server and the PCM clients that the other end is of
# this project, and the probe stamps need PCM; the results are NAME-tls / NAME-udp).
#
# --profile P, the steady path's loss (results NAME-P-PATH; 0.5 keeps the plain name):
#   0.5               0.5 % random loss (the default)
#   3                 3 % random loss
#   bursty            Gilbert-Elliott bursts: 2 % on average, mean burst 3 packets
#   udp-blocked       0.5 % random loss, and every UDP datagram dropped from the start
#   udp-blocked-late  0.5 % random loss, UDP dropped from --udp-block-at S (default: half the
#                     run) until --udp-unblock-at S (default: 60 s later)
# --reorder PCT and --duplicate PCT (default 0.1 each): packets held back 5-25 ms so that
# later ones overtake them, and packets delivered twice, in every phase but the outage.
# --nice N: the server and the clients at that niceness (e.g. -10: ahead of other work on a
# shared machine; the default 0 measures them among it).
# --rebind-at S: from then on the clients' UDP source port looks different to the server (a
# NAT rebinding; the impairer rewrites the port).
#
# Default timeline, one way in each direction: 0-40 s steady 40 +- 10 ms with 0.5 % loss;
# 40-50 s a burst of 0-80 ms extra jitter; 50-90 s steady; 90-92 s outage (every packet lost
# both ways); then steady to the end.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"
  exit "${1:-2}"
}

seconds=150
minutes=
build=${KAVREL_BUILD_DIR:-}
schedule=
seed=1
buffer_ms=10
name=
keep=
check=0
path=tcp
profile=0.5
reorder=0.1
duplicate=0.1
block_at=
unblock_at=
rebind_at=
report_only=
nice=0
while (($#)); do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --minutes) minutes=$2; shift 2 ;;
    --build-dir) build=$2; shift 2 ;;
    --schedule) schedule=$(realpath "$2"); shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --buffer-ms) buffer_ms=$2; shift 2 ;;
    --name) name=$2; shift 2 ;;
    --keep) keep=$(realpath -m "$2"); shift 2 ;;
    --check) check=1; shift ;;
    --path) path=$2; shift 2 ;;
    --profile) profile=$2; shift 2 ;;
    --reorder) reorder=$2; shift 2 ;;
    --duplicate) duplicate=$2; shift 2 ;;
    --udp-block-at) block_at=$2; shift 2 ;;
    --udp-unblock-at) unblock_at=$2; shift 2 ;;
    --rebind-at) rebind_at=$2; shift 2 ;;
    --nice) nice=$2; shift 2 ;;
    --report-only) report_only=$(realpath "$2"); shift 2 ;;
    -h|--help) usage 0 ;;
    *) echo "run-wan: unknown option $1" >&2; usage ;;
  esac
done
if [ -n "$minutes" ]; then
  seconds=$((minutes * 60))
  name=${name:-wan-long}
fi
name=${name:-wan}
loss="loss=0.5"
gap_goal=0.5
case "$profile" in
  0.5) ;;
  3) loss="loss=3"; gap_goal=2 ;;
  bursty) loss="loss=2 burstlen=3"; gap_goal=2 ;;
  udp-blocked) block_at=0 ;;
  udp-blocked-late)
    block_at=${block_at:-$((seconds / 2))}
    unblock_at=${unblock_at:-$((block_at + 60))} ;;
  *) echo "run-wan: --profile needs 0.5, 3, bursty, udp-blocked or udp-blocked-late" >&2; usage ;;
esac
[ "$profile" = 0.5 ] || name+=-$profile
[ -n "$rebind_at" ] && name+=-rebind
case "$path" in
  tcp) ;;
  tls|udp) name+=-$path ;;
  *) echo "run-wan: --path needs tcp, tls or udp, not $path" >&2; usage ;;
esac
if [ "$(id -u)" -ne 0 ]; then
  echo "run-wan: run it as root (network namespaces and TUN devices): sudo $0 $*" >&2
  exit 2
fi

# The figures from the raw logs in $work (see --report-only).
report() {
  local out=bench/results args=()
  mkdir -p "$out"
  for i in 1 2 3; do args+=(--client "client $i,${ppms[i - 1]},$work/c$i.lat"); done
  "$bin/bench/wan/wan_report" --impair-log "$work/impair.log" --buffer-ms "$buffer_ms" \
    --gap-goal "$gap_goal" --title "$title" --json "$out/$name.json" "${args[@]}" |
    tee "$out/$name.md"
  XDG_RUNTIME_DIR=$work "$bin/bench/wan/wan_plot" "$out/$name.json" "$out/$name.png"
  echo "run-wan: $out/$name.md, $out/$name.json, $out/$name.png"
}

# --- build ------------------------------------------------------------------------------------
if [ -n "$report_only" ]; then
  build=${build:-build}
elif [ -z "$build" ]; then
  scripts/setup.sh default
  build=build
else
  [ -f "$build/CMakeCache.txt" ] ||
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j2 --target wan_bench
fi
if [ -n "$report_only" ]; then
  bin=$(realpath "$build")
  work=$report_only
  # shellcheck source=/dev/null
  source "$work/run.env"
  report
  exit 0
fi
need=(iproute2)
((check)) && need+=(iputils-ping)
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "run-wan: installing ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
bin=$(realpath "$build")
server_program=$bin/server/app/KavrelServer
client_program=$bin/client/app/KavrelClient
for p in "$server_program" "$client_program" "$bin/bench/wan/wan_impair"; do
  [ -x "$p" ] || { echo "run-wan: $p was not built" >&2; exit 1; }
done

# --- the path ---------------------------------------------------------------------------------
ns_s=kavrel-wan-s-$$
ns_c=kavrel-wan-c-$$
work=$(mktemp -d /tmp/kavrel-wan.XXXXXX)
pids=()
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for _ in $(seq 50); do
    local alive=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    ((alive)) || break
    sleep 0.1
  done
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  ip netns del "$ns_s" 2>/dev/null || true
  ip netns del "$ns_c" 2>/dev/null || true
  if [ -n "$keep" ]; then
    mkdir -p "$keep" && cp -r "$work"/. "$keep"/ && echo "run-wan: logs kept in $keep"
  fi
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [ -z "$schedule" ]; then
  schedule=$work/schedule
  steady="delay=40 jitter=10 $loss reorder=$reorder dup=$duplicate"
  cat >"$schedule" <<EOF
at=0  name=steady-before $steady
at=40 name=burst         $steady extra=80
at=50 name=after-burst   $steady
at=90 name=outage        outage=1
at=92 name=after-outage  $steady
EOF
fi
((check)) && printf 'at=0 name=check delay=40 jitter=10 loss=0.5\n' >"$schedule"

ip netns add "$ns_s"
ip netns add "$ns_c"
"$bin/bench/wan/wan_impair" --server-ns "$ns_s" --client-ns "$ns_c" --seed "$seed" --hold --rt \
  --schedule "$schedule" --log "$work/impair.log" ${block_at:+--udp-block-at "$block_at"} \
  ${unblock_at:+--udp-unblock-at "$unblock_at"} ${rebind_at:+--rebind-at "$rebind_at"} \
  >"$work/impair.out" 2>"$work/impair.err" &
impair=$!
pids+=("$impair")
for _ in $(seq 100); do
  grep -q ready "$work/impair.out" 2>/dev/null && break
  kill -0 "$impair" 2>/dev/null || { cat "$work/impair.err" >&2; exit 1; }
  sleep 0.05
done
grep -q ready "$work/impair.out" || { echo "run-wan: wan_impair did not start" >&2; exit 1; }
ip -n "$ns_s" link set lo up
ip -n "$ns_c" link set lo up
ip -n "$ns_s" addr add 10.77.0.1 peer 10.77.0.2 dev wan0
ip -n "$ns_c" addr add 10.77.0.2 peer 10.77.0.1 dev wan0
ip -n "$ns_s" link set wan0 up
ip -n "$ns_c" link set wan0 up

if ((check)); then
  # The path alone: the round trip should be twice 40 +- 10 ms (60 to 100 ms, mean 80) and
  # about 1 % of the pings lost (0.5 % each way).
  kill -USR1 "$impair"
  echo "run-wan: ping through the path (40 +- 10 ms one way, 0.5 % loss each way), 1000 pings"
  ip netns exec "$ns_c" ping -q -n -c 1000 -i 0.02 10.77.0.1 || true
  kill "$impair"
  wait "$impair" || true
  cat "$work/impair.err"
  exit 0
fi

# --- the programs -----------------------------------------------------------------------------
port=4000
"$bin/bench/wan/wan_settings" "$work/server.ini" "$buffer_ms"
server_path=()
client_path=()
if [ "$path" != tcp ]; then
  # The server's own certificate, made now; the clients pin its fingerprint.
  fingerprint=$(env XDG_CONFIG_HOME="$work" "$server_program" --config "$work/server.ini" \
    --tls-fingerprint 2>/dev/null | tail -1)
  server_path=(--tls-port 4001 --verbose)
  client_path=(--tls-fingerprint "$fingerprint")
  [ "$path" = tls ] && server_path+=(--udp-port 0)
  [ "$path" = udp ] && server_path+=(--udp-port 4001)
  port=4001
fi
start_server() {  # $1: capture device
  ip netns exec "$ns_s" nice -n "$nice" env XDG_CONFIG_HOME="$work" "$server_program" --headless \
    --config "$work/server.ini" --port 4000 "${server_path[@]}" --input-device "$1" \
    --output-device virtual:null 2>"$work/server.log" &
  server=$!
  pids+=("$server")
  for _ in $(seq 200); do
    grep -q "Server active" "$work/server.log" 2>/dev/null && return 0
    kill -0 "$server" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
capture=virtual:probe:440
if ! start_server "$capture"; then
  # A server without the probe-on-a-tone source: the probe alone (the stamps are the same).
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  capture=virtual:probe
  start_server "$capture" || { cat "$work/server.log" >&2; exit 1; }
fi

ppms=(100 -100 0)
clients=()
for i in 1 2 3; do
  mkdir -p "$work/c$i"
  ip netns exec "$ns_c" nice -n "$nice" env KAVREL_PASSWORD=qoxa KAVREL_VIRTUAL_CLOCK_PPM="${ppms[i - 1]}" \
    XDG_CONFIG_HOME="$work/c$i" "$client_program" --headless --config "$work/c$i/client.ini" \
    --host 10.77.0.1 --port "$port" "${client_path[@]}" --user TEST --codec PCM8 --channels 1 --bits 16 \
    --input-device virtual:silence --output-device virtual:null \
    --latency-log "$work/c$i.lat" --verbose --seconds "$seconds" 2>"$work/c$i.log" &
  clients+=($!)
  pids+=($!)
done
kill -USR1 "$impair"  # second 0 of the timeline
echo "run-wan: $seconds s, server capturing from $capture, capture buffer $buffer_ms ms," \
  "clients at ${ppms[*]} ppm; raw logs in $work"

load_start=$(cut -d' ' -f1-3 /proc/loadavg)
t0=$SECONDS
while :; do
  alive=0
  for pid in "${clients[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
  ((alive)) || break
  sleep 1
  if (((SECONDS - t0) % 30 == 0)); then echo "run-wan: $((SECONDS - t0)) s"; fi
done
load_end=$(cut -d' ' -f1-3 /proc/loadavg)
failed=0
for i in 1 2 3; do
  rc=0
  wait "${clients[i - 1]}" || rc=$?
  if ((rc != 0)); then
    echo "run-wan: client $i ended with status $rc:" >&2
    tail -5 "$work/c$i.log" >&2
    failed=1
  fi
done
kill "$server"
wait "$server" || true
kill "$impair"
wait "$impair" || true

# --- the figures ------------------------------------------------------------------------------
commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
git diff --quiet HEAD -- shared server client 2>/dev/null || commit+=" with local changes"
title="WAN benchmark, $(date -I) at $commit: ${seconds} s, $path, profile $profile"
title+=" (reorder $reorder %, duplicate $duplicate %), KavrelServer ($capture, PCM 8 kHz 16-bit mono,"
title+=" $buffer_ms ms capture buffer) -> wan_impair (seed $seed) -> 3 KavrelClients;"
((nice == 0)) || title+=" server and clients at nice $nice;"
title+=" load average (1/5/15 min) $load_start at the start, $load_end at the end, $(nproc) CPUs"
declare -p title name ppms buffer_ms gap_goal >"$work/run.env"
report
echo "run-wan: path: $(grep stats "$work/impair.log" | tr '\n' ';')"
exit "$failed"
