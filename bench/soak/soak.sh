#!/usr/bin/env bash
# Soak run (a benchmark, not a test): the sanitizer build of KavrelServer (build-asan/) under
# random client load (load.py) for SECONDS (default 600), PTT on a pty through the modem-line
# shim. Then a real KavrelClient keys PTT and is frozen (SIGSTOP) FREEZES times (default 4):
# each time the radio must be unkeyed within the keying-silence limit + 1 s. At the end every
# client is gone: PTT must be released, the server must stop cleanly on SIGTERM with no
# sanitizer or leak report, and its memory must have stayed flat. Last, the flood benchmark's
# driver runs fresh servers of the same build through a connection flood, a login flood and a
# fake rigctld that floods "x\n" lines, dies, or stops while the radio is keyed: none may leave
# a sanitizer report, hang on SIGTERM, keep memory, or leave the radio keyed (SOAK_FLOOD sets
# its phases; "none" leaves it out).
# Usage: bench/soak/soak.sh [SECONDS] [CLIENTS] [FREEZES]
# SOAK_BUILD=build runs the programs of the default build instead (no sanitizer: a quick look).
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-600}
clients=${2:-24}
freezes=${3:-4}
silence_ms=2000  # the server's keying-silence limit (its default)
flood_phases=${SOAK_FLOOD:-garbage:8000:15,login:2000:10,rig-flood:10,rig-dead:10,rig-stopped:10}

build=${SOAK_BUILD:-build-asan}
if [ "$build" = build-asan ]; then
  cmake --preset asan >/dev/null
  cmake --build --preset asan --target KavrelServer KavrelClient kavrel_pty_shim flood_bench \
    >/dev/null
else
  cmake --build "$build" --target KavrelServer KavrelClient kavrel_pty_shim flood_bench >/dev/null
fi

work=$(mktemp -d /tmp/kavrel-soak.XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

socat -d -d "pty,raw,echo=0,link=$work/A" "pty,raw,echo=0,link=$work/B" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -e "$work/A" ] && break; sleep 0.1; done
slave=$(readlink -f "$work/A")
# RTS keys the radio (pinPTT = 2); the time-out is longer than any session, so only the
# clients release it.
cat >"$work/Kavrel.ini" <<INI
[Software\\Vendril\\Kavrel 64bit\\Server\\PTT]
s:Port=$work/A
i:RTSPin=2
i:DTRPin=0
i:Timeout=600
i:KeyingSilence=$silence_ms
INI
# A free port the server accepts (it takes 1 to 49151 only).
port=$(python3 -c '
import random, socket
while True:
    p = random.randint(20000, 49151)
    try:
        socket.create_server(("", p)).close()
        print(p)
        break
    except OSError:
        pass')

# A small quarantine lets memory settle within the first minute; use after free is still caught.
# Allocation stacks are not recorded: unwinding through Qt's code (no frame pointers) gives a
# different stack almost every time, and ASan keeps each one for good, which grows memory by
# tens of kB per login (a password derivation makes thousands of allocations). A leak is still
# reported, with its size; rerun with SOAK_STACKS=1 to see where it comes from.
stacks=malloc_context_size=0
[ -z "${SOAK_STACKS:-}" ] || stacks=malloc_context_size=30
env -u DISPLAY -u WAYLAND_DISPLAY XDG_CONFIG_HOME="$work" \
  LD_PRELOAD="$PWD/$build/tests/shim/libkavrel_pty_shim.so" KAVREL_PTY_STATE="$work/lines" \
  ASAN_OPTIONS=detect_leaks=1:verify_asan_link_order=0:quarantine_size_mb=32:$stacks \
  UBSAN_OPTIONS=print_stacktrace=1 \
  "$build"/server/app/KavrelServer --headless --config "$work/Kavrel.ini" --port "$port" \
  --input-device virtual:tone:700 --output-device virtual:null 2>"$work/server.log" &
server=$!
pids+=($server)
for _ in $(seq 300); do grep -q "Server active" "$work/server.log" && break; sleep 0.1; done
grep -q "Server active" "$work/server.log" || { cat "$work/server.log"; exit 1; }

rss() { awk '/^VmRSS/ {print $2}' "/proc/$server/status" 2>/dev/null || echo 0; }
( start=$(date +%s); while kill -0 "$server" 2>/dev/null; do
    echo "$(($(date +%s) - start)) $(rss)"; sleep 10; done ) >"$work/rss" &
pids+=($!)

echo "soak: $seconds s, $clients load threads, port $port, files in $work"
python3 bench/soak/load.py "$port" "$seconds" "$clients" >"$work/load.json"
sleep 2  # the server notices the last closes

rts() { awk -v s="$slave" '$1 == s {print int($2 / 4) % 2 ? "on" : "off"}' "$work/lines"; }
now_ms() { date +%s%3N; }
# Each round: a real client transmits with PTT, is frozen, and the time from the freeze until
# the radio is unkeyed is taken (-1: never keyed, or still keyed after 30 s).
: >"$work/freeze"
for round in $(seq "$freezes"); do
  env -u DISPLAY -u WAYLAND_DISPLAY XDG_CONFIG_HOME="$work" KAVREL_PASSWORD=qoxa \
    ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 \
    "$build"/client/app/KavrelClient --headless --config "$work/client.ini" \
    --host 127.0.0.1 --port "$port" --user TEST --transmit --ptt \
    --input-device virtual:tone:600 --output-device virtual:null 2>>"$work/client.log" &
  client=$!
  pids+=($client)
  keyed=0
  for _ in $(seq 400); do [ "$(rts)" = on ] && { keyed=1; break; }; sleep 0.05; done
  took=-1
  if [ "$keyed" = 1 ]; then
    sleep 1.5  # transmitting for a while
    kill -STOP "$client"
    t0=$(now_ms)
    while [ $(($(now_ms) - t0)) -lt 30000 ]; do
      [ "$(rts)" = off ] && { took=$(($(now_ms) - t0)); break; }
      sleep 0.02
    done
  fi
  echo "$took" >>"$work/freeze"
  kill -CONT "$client" 2>/dev/null || true
  sleep 0.5  # thawed, it finds its keying ended and goes on sending
  kill -TERM "$client" 2>/dev/null || true
  wait "$client" || true
done
sleep 1

rts=$(rts)
last_ptt=$(grep -oE 'PTT (on|off|waiting|n/a)' "$work/server.log" | tail -1)
rss_end=$(rss)
kill -TERM "$server"
status=0
wait "$server" || status=$?

# Floods and a misbehaving rigctld, each against a fresh server of the same build.
: >"$work/flood.md"
if [ "$flood_phases" != none ]; then
  echo "soak: flood phases $flood_phases"
  ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
  ASAN_OPTIONS=detect_leaks=1:verify_asan_link_order=0:quarantine_size_mb=32:$stacks \
    UBSAN_OPTIONS=print_stacktrace=1 \
    "$build"/bench/flood/flood_bench --server "$build"/server/app/KavrelServer \
    --phases "$flood_phases" --keep "$work/flood" --out "$work/flood.json" \
    >"$work/flood.md" 2>"$work/flood.log" || true
fi

python3 - "$work" "$status" "$rts" "$last_ptt" "$rss_end" "$silence_ms" <<'PY'
import json, re, sys
work, status, rts, last_ptt, rss_end = sys.argv[1], int(sys.argv[2]), *sys.argv[3:6]
silence_ms = int(sys.argv[6])
freeze = [int(l) for l in open(work + "/freeze") if l.strip()]
log = open(work + "/server.log", errors="replace").read()
samples = [tuple(map(int, l.split())) for l in open(work + "/rss") if len(l.split()) == 2]
load = json.load(open(work + "/load.json"))
for k, v in load.items():
    print(f"  {k:40} {v}")
settled = [r for t, r in samples if t >= 60] or [r for _, r in samples]
half = settled[len(settled) // 2:]
print(f"  VmRSS kB: start {samples[0][1]}, after 60 s {settled[0]}, max {max(settled)}, "
      f"end {rss_end}; growth over the second half {half[-1] - half[0]} kB")
print(f"  PTT: RTS {rts} with no client left; last logged status '{last_ptt}'; "
      f"PTT on logged {log.count('PTT on')} times")
reports = re.findall(r"ERROR: (?:Address|Leak)Sanitizer.*|runtime error:.*", log)
reports += re.findall(r"ERROR: AddressSanitizer.*|runtime error:.*",
                      open(work + "/client.log", errors="replace").read())
print(f"  frozen keying client unkeyed after (ms): {freeze}; limit {silence_ms} ms + 1 s; "
      f"releases logged {log.count('PTT released: no audio')}")
print(f"  exit status {status}; sanitizer reports {len(reports)}")
for r in reports[:5]:
    print("   ", r)
problems = []
if status != 0: problems.append("exit status")
if reports: problems.append("sanitizer reports")
if rts != "off" or last_ptt != "PTT off": problems.append("PTT not released")
if max(settled) - settled[0] > 32 * 1024: problems.append("memory grew")
if load.get("good logins", 0) == 0: problems.append("no client logged in")
if not freeze or any(t < 0 or t > silence_ms + 1000 for t in freeze):
    problems.append("frozen keying client not unkeyed in time")
flood_md = open(work + "/flood.md").read()
if flood_md:
    print("  flood phases (fresh servers of this build):")
    print("    " + flood_md.strip().replace("\n", "\n    "))
    try:
        phases = json.load(open(work + "/flood.json"))["phases"]
    except (OSError, ValueError, KeyError):
        phases = []
        problems.append("flood phases did not finish (see flood.log)")
    for p in phases:
        name, server, rss = p["phase"], p["server"], p["rss_kb"]
        if not p["started"]:
            problems.append(f"{name}: {p['failure']}")
            continue
        if server["killed"] or server["exit"] != 0:
            problems.append(f"{name}: server exit {server['exit']}"
                            + (" (killed: no stop on SIGTERM)" if server["killed"] else ""))
        if server["sanitizer_reports"]:
            problems.append(f"{name}: sanitizer reports (see flood/)")
        if rss["after"] - rss["idle"] > 32 * 1024:
            problems.append(f"{name}: memory kept ({rss['idle']} -> {rss['after']} kB)")
        late = [t for t in p["keying"]["radio_off_after_last_audio_ms"]
                if t < 0 or t > silence_ms + 1000]
        if late:
            problems.append(f"{name}: radio not unkeyed in time after the keyer fell silent {late}")
        if p["kind"].startswith("rig-") and p["rig"]["radio_off_s"] < 0:
            problems.append(f"{name}: the radio was left keyed")
print("soak:", "FAILED: " + ", ".join(problems) if problems else "ok")
sys.exit(1 if problems else 0)
PY
