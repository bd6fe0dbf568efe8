#!/usr/bin/env python3
"""Resident memory of the real programs while a peer sends oversized audio frames.

Usage: frames.py SERVER_PROGRAM CLIENT_PROGRAM [SECONDS]

Five cases, each against a fresh program on the loopback address:
  server-big-frames      one logged-in client sends 1 MiB audio frames as fast as the server reads
  server-largest-frames  the same with frames of 176,400 bytes (one second of 44.1 kHz stereo
                         16 bit, the largest any setting makes)
  server-half-frames     300 logged-in clients each send the first half of a 1 MiB frame, then wait
  client-big-frames      a server (this script) sends the client 1 MiB audio frames
  client-largest-frames  the same with frames of 176,400 bytes
Prints one line per case: peak and final RSS in MiB, and the RSS before the load. Every
connection is closed and every program stopped before it ends."""
import os
import random
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

SERVER, CLIENT = sys.argv[1], sys.argv[2]
SECONDS = float(sys.argv[3]) if len(sys.argv) > 3 else 10.0
MIB = 1 << 20


def frame(body):
    return struct.pack(">i", len(body)) + body


def command(text):
    return frame(("KAVREL||" + text).ljust(75)[:75].encode("utf-16-le"))


def rss_mib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


def free_port():
    """A free port the server accepts (1 to 49151)."""
    for port in random.sample(range(20000, 49000), 200):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                pass
    raise SystemExit("no free port")


def read_some(sock, seconds):
    sock.settimeout(seconds)
    try:
        return sock.recv(65536)
    except OSError:
        return b""


class Watch:
    """Samples a process's RSS every 50 ms in the background; keeps the peak."""

    def __init__(self, pid):
        self.pid, self.peak, self.running = pid, 0.0, True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            self.peak = max(self.peak, rss_mib(self.pid))
            time.sleep(0.05)

    def stop(self):
        self.running = False
        self.thread.join()
        return self.peak


def start_server(folder, port):
    env = dict(os.environ, XDG_CONFIG_HOME=folder)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    log = open(os.path.join(folder, "server.log"), "w")
    p = subprocess.Popen([SERVER, "--config", os.path.join(folder, "Kavrel.ini"), "--headless",
                          "--port", str(port), "--input-device", "virtual:tone:700",
                          "--output-device", "virtual:null"],
                         env=env, stdout=subprocess.DEVNULL, stderr=log)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        with open(log.name) as f:
            if "Server active" in f.read():
                return p
        time.sleep(0.05)
    p.kill()
    with open(log.name) as f:
        raise SystemExit("server did not start:\n" + f.read())


def login(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(command("U:TEST||P:qoxa||C:PCM8||M:1||B:8||"))
    if not read_some(s, 10):
        raise SystemExit("no answer to the login")
    return s


LARGEST = 44100 * 2 * 2


def server_big_frames(folder, size=MIB):
    port = free_port()
    p = start_server(folder, port)
    before = rss_mib(p.pid)
    watch = Watch(p.pid)
    s = login(port)
    body = frame(bytes(size))
    end = time.monotonic() + SECONDS
    sent = 0
    s.settimeout(1)
    while time.monotonic() < end:
        try:
            s.sendall(body)
            sent += 1
        except OSError:
            break
        try:  # the server's audio to us, so our receive buffer never stalls it
            s.setblocking(False)
            while s.recv(65536):
                pass
        except OSError:
            pass
        finally:
            s.settimeout(1)
    time.sleep(1)
    final = rss_mib(p.pid)
    peak = watch.stop()
    s.close()
    p.terminate()
    p.wait(30)
    return before, peak, final, f"{sent} frames sent"


def server_half_frames(folder, count=300):
    port = free_port()
    p = start_server(folder, port)
    before = rss_mib(p.pid)
    watch = Watch(p.pid)
    half = struct.pack(">i", MIB) + bytes(MIB // 2)
    clients = []
    for _ in range(count):
        s = login(port)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(half)
        clients.append(s)
    time.sleep(2)
    final = rss_mib(p.pid)
    peak = watch.stop()
    for s in clients:
        s.close()
    p.terminate()
    p.wait(30)
    return before, peak, final, f"{count} connections"


def client_big_frames(folder, size=MIB):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    env = dict(os.environ, XDG_CONFIG_HOME=folder, KAVREL_PASSWORD="qoxa")
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    p = subprocess.Popen([CLIENT, "--config", os.path.join(folder, "Kavrel.ini"), "--headless",
                          "--host", "127.0.0.1", "--port", str(port), "--user", "TEST",
                          "--input-device", "virtual:silence", "--output-device", "virtual:null",
                          "--seconds", str(int(SECONDS) + 30)],
                         env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    listener.settimeout(20)
    conn, _ = listener.accept()
    read_some(conn, 10)  # the login
    conn.sendall(command("C:PCM8||M:1||B:8||"))
    time.sleep(0.5)
    before = rss_mib(p.pid)
    watch = Watch(p.pid)
    body = frame(bytes(size))
    end = time.monotonic() + SECONDS
    sent = 0
    conn.settimeout(1)
    while time.monotonic() < end:
        try:
            conn.sendall(body)
            sent += 1
        except OSError:
            break
    time.sleep(1)
    final = rss_mib(p.pid)
    peak = watch.stop()
    conn.close()
    listener.close()
    p.terminate()
    p.wait(30)
    return before, peak, final, f"{sent} frames sent"


def main():
    for name, case in (("server-big-frames", server_big_frames),
                       ("server-largest-frames", lambda f: server_big_frames(f, LARGEST)),
                       ("server-half-frames", server_half_frames),
                       ("client-big-frames", client_big_frames),
                       ("client-largest-frames", lambda f: client_big_frames(f, LARGEST))):
        with tempfile.TemporaryDirectory() as folder:
            before, peak, final, what = case(folder)
        print(f"{name}: before {before:.1f} MiB, peak {peak:.1f} MiB, after {final:.1f} MiB "
              f"({what}, {SECONDS:g} s)", flush=True)


if __name__ == "__main__":
    main()
