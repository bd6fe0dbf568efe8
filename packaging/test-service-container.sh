#!/usr/bin/env bash
# Runs packaging/test-packages.sh with systemd as PID 1, for a machine whose PID 1 is not
# systemd: boots this machine's own root as a throw-away container (systemd-nspawn on an overlay,
# so nothing done inside reaches the machine; private network), installs the packages there,
# starts and stops the service through systemctl, and powers the container off again.
# Usage (as root): packaging/test-service-container.sh [folder with the .deb files]
set -euo pipefail
cd "$(dirname "$0")/.."
debs=$(realpath "${1:-build/packages}")
command -v systemd-nspawn >/dev/null || {
    echo "needs systemd-nspawn (scripts/setup.sh installs systemd-container)" >&2
    exit 1
}
dir=$(mktemp -d /var/tmp/kavrel-container.XXXXXX)
nspawn=
cleanup() {
    if [ -n "$nspawn" ]; then
        kill "$nspawn" 2>/dev/null || true  # the container shuts down
        for _ in $(seq 100); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.2; done
        kill "$nspawn" 2>/dev/null || true  # a second signal ends it at once
        wait "$nspawn" 2>/dev/null || true
    fi
    mountpoint -q "$dir/root" && umount "$dir/root"
    rm -rf "$dir"
}
trap cleanup EXIT
mkdir "$dir/upper" "$dir/work" "$dir/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$dir/upper,workdir=$dir/work" "$dir/root"
# Copies, not the paths below /: files replaced on the machine after the overlay was made may
# not show through it.
mkdir "$dir/root/root/kavrel-test"
cp "$debs"/kavrel-server_*.deb "$debs"/kavrel-client_*.deb packaging/test-packages.sh \
    "$dir/root/root/kavrel-test/"
# Container images forbid maintainer scripts to start or stop services; a real machine does not.
rm -f "$dir/root/usr/sbin/policy-rc.d"

systemd-nspawn -q -D "$dir/root" -b --private-network -M "kavrel-test-$$" --link-journal=no \
    --register=no --keep-unit >"$dir/boot.log" 2>&1 &
nspawn=$!
leader=
for _ in $(seq 300); do
    leader=$(pgrep -P "$nspawn" -x systemd || true)
    [ -n "$leader" ] && nsenter -t "$leader" -a systemctl is-system-running --wait >/dev/null 2>&1 &&
        break
    state=$([ -n "$leader" ] && nsenter -t "$leader" -a systemctl is-system-running 2>/dev/null || true)
    [ "$state" = degraded ] && break
    sleep 0.2
done
[ -n "$leader" ] || { echo "the container did not boot:" >&2; tail -20 "$dir/boot.log" >&2; exit 1; }
echo "container booted: systemd $(nsenter -t "$leader" -a systemctl is-system-running 2>/dev/null || true)"
nsenter -t "$leader" -a /root/kavrel-test/test-packages.sh /root/kavrel-test
