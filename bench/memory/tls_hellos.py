#!/usr/bin/env python3
"""Resident memory of the real server before, during and after a flood of pending TLS handshakes.

Usage: tls_hellos.py SERVER_PROGRAM [CONNECTIONS] [ROUNDS]

A fresh server with a TLS port on the loopback address; each round opens CONNECTIONS (500) TCP
connections to it from 25 loopback addresses (each address stays under the per-address cap),
sends a ClientHello on each and leaves the handshake stalled there, holds them 2 s, then closes
them all. Prints RSS in MiB before the round, with the handshakes pending, and 1 s and 10 s after
the close. The server is stopped before it ends."""
import os
import random
import socket
import ssl
import subprocess
import sys
import tempfile
import time

SERVER = sys.argv[1]
CONNECTIONS = int(sys.argv[2]) if len(sys.argv) > 2 else 500
ROUNDS = int(sys.argv[3]) if len(sys.argv) > 3 else 2


def free_port():
    # Below the ephemeral range: the server takes ports up to 49151 only.
    while True:
        port = random.randint(20000, 40000)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                pass


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def start_server(folder, port, tls_port):
    env = dict(os.environ, XDG_CONFIG_HOME=folder)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    ini = os.path.join(folder, "Kavrel.ini")
    subprocess.run([SERVER, "--config", ini, "--set-tls-port", str(tls_port)], env=env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    log = open(os.path.join(folder, "server.log"), "w")
    p = subprocess.Popen([SERVER, "--config", ini, "--headless", "--port", str(port),
                          "--tls-port", str(tls_port), "--input-device", "virtual:silence",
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


def flood(pid, tls_port):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    before = rss_mib(pid)
    conns = []
    for i in range(CONNECTIONS):
        s = socket.create_connection(("127.0.0.1", tls_port), timeout=10,
                                     source_address=(f"127.0.0.{2 + i % 25}", 0))
        s.setblocking(False)
        c = ctx.wrap_socket(s, do_handshake_on_connect=False)
        try:
            c.do_handshake()  # sends the ClientHello; the answer is never read
        except ssl.SSLWantReadError:
            pass
        conns.append(c)
    time.sleep(2)
    during = rss_mib(pid)
    for c in conns:
        c.close()
    time.sleep(1)
    after1 = rss_mib(pid)
    time.sleep(9)
    return before, during, after1, rss_mib(pid)


def main():
    with tempfile.TemporaryDirectory() as folder:
        port, tls_port = free_port(), free_port()
        p = start_server(folder, port, tls_port)
        try:
            print("round | before | pending | 1 s after | 10 s after   (RSS, MiB)")
            for r in range(ROUNDS):
                figures = flood(p.pid, tls_port)
                print(f"{r + 1} | " + " | ".join(f"{x:.1f}" for x in figures), flush=True)
        finally:
            p.terminate()
            p.wait(30)


if __name__ == "__main__":
    main()
