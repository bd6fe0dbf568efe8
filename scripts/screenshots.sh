#!/usr/bin/env bash
# Pictures of both status windows for a person to look at: each program alone, then the client
# connected to the server and transmitting, at scale 1 and 2. They run in a private X server
# (Xvfb) with a window manager (openbox), on a JACK dummy sound server when jackd is there,
# with a HOME of their own, so nothing of the user's settings is read or changed.
# Usage: scripts/screenshots.sh [build-dir] [output-dir]   (default: build, build/screenshots)
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${1:-build}
OUT=${2:-$BUILD/screenshots}
SERVER=$BUILD/server/app/KavrelServer
CLIENT=$BUILD/client/app/KavrelClient
for f in "$SERVER" "$CLIENT"; do
  [ -x "$f" ] || { echo "screenshots: $f is not built" >&2; exit 1; }
done
for tool in Xvfb openbox xdotool xwininfo ffmpeg python3; do
  command -v "$tool" >/dev/null || { echo "screenshots: $tool is not installed (scripts/setup.sh)" >&2; exit 1; }
done
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)

WORK=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
export HOME=$WORK XDG_CONFIG_HOME=$WORK/config XDG_RUNTIME_DIR=$WORK
chmod 700 "$WORK"
unset WAYLAND_DISPLAY QT_QPA_PLATFORM

# Xvfb picks a free display and writes its number.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$WORK/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$WORK/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -1 "$WORK/display")"
openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)
if command -v jackd >/dev/null; then
  export JACK_DEFAULT_SERVER="kavrel-shots-$$"
  jackd --no-realtime -d dummy -r 8000 -p 80 -C 2 -P 2 >"$WORK/jackd.log" 2>&1 &
  pids+=($!)
  # The programs open their devices at start: the sound server must be up by then.
  if command -v jack_wait >/dev/null; then
    timeout 20 jack_wait -w >/dev/null 2>&1 || echo "screenshots: jackd did not start" >&2
  else
    sleep 3
  fi
fi
sleep 1

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

write_server_settings() {
  cat >"$WORK/server.ini" <<EOF
[Software\\Vendril\\Kavrel 64bit\\Server]
i:Port=$PORT
s:AutoStart=1
EOF
  chmod 600 "$WORK/server.ini"
}

write_client_settings() {  # connecting at start when $1 is 1
  cat >"$WORK/client.ini" <<EOF
[Software\\Vendril\\Kavrel 64bit\\Client]
s:AutoConnect=$1

[Software\\Vendril\\Kavrel 64bit\\Client\\RemoteBases\\Base0]
s:Hostname=This computer
s:IP=127.0.0.1
i:AudioPort=$PORT
s:Username=TEST
s:Password=qoxa
s:Active=1
EOF
  chmod 600 "$WORK/client.ini"
}

window() {  # the id of the visible window titled $1, moved to x $2, y $3
  local id
  id=$(timeout 20 xdotool search --sync --onlyvisible --name "^$1\$" | head -1)
  xdotool windowmove --sync "$id" "$2" "$3"
  echo "$id"
}

shoot() {  # the inside of window $1 into $OUT/$2.png
  local x y w h
  xdotool windowraise "$1"
  sleep 0.3
  eval "$(xwininfo -id "$1" | awk '/Absolute upper-left X/{print "x="$NF} /Absolute upper-left Y/{print "y="$NF}
                                 /Width:/{print "w="$NF} /Height:/{print "h="$NF}')"
  ffmpeg -loglevel error -y -f x11grab -video_size "${w}x${h}" -i "$DISPLAY+$x,$y" -frames:v 1 \
    "$OUT/$2.png"
  echo "$OUT/$2.png (${w}x${h})"
}

SERVER_TITLE="Kavrel - Remote Audio Server"
CLIENT_TITLE="Kavrel - Remote Audio Client"
for scale in 1 2; do
  export QT_SCALE_FACTOR=$scale
  write_server_settings
  write_client_settings 0
  "$SERVER" --config "$WORK/server.ini" >"$WORK/server.log" 2>&1 &
  server=$!
  pids+=($server)
  "$CLIENT" --config "$WORK/client.ini" >"$WORK/client.log" 2>&1 &
  client=$!
  pids+=($client)
  sid=$(window "$SERVER_TITLE" 20 20)
  cid=$(window "$CLIENT_TITLE" 20 420)
  sleep 2
  shoot "$sid" "server-plain-${scale}x"
  shoot "$cid" "client-plain-${scale}x"

  # Connected and transmitting: the client connects at start this time.
  kill "$client"
  wait "$client" 2>/dev/null || true
  write_client_settings 1
  "$CLIENT" --config "$WORK/client.ini" >"$WORK/client.log" 2>&1 &
  client=$!
  pids+=($client)
  cid=$(window "$CLIENT_TITLE" 20 420)
  sleep 3
  xdotool windowactivate --sync "$cid" key t
  sleep 3
  shoot "$cid" "client-transmitting-${scale}x"
  shoot "$sid" "server-connected-${scale}x"
  kill "$client" "$server"
  wait "$client" "$server" 2>/dev/null || true
  cp "$WORK/server.log" "$OUT/server-${scale}x.log"
  cp "$WORK/client.log" "$OUT/client-${scale}x.log"
done
