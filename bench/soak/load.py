#!/usr/bin/env python3
"""Random client load for the soak run: connects, good and bad logins, PTT, echo, codec
requests, audio frames, stalls, broken frames and disconnects, from many loopback addresses.
Usage: load.py PORT SECONDS [CLIENTS]. Prints its counts as one JSON line at the end; every
connection is closed before it exits."""
import json
import random
import select
import socket
import struct
import sys
import threading
import time

PORT, SECONDS = int(sys.argv[1]), float(sys.argv[2])
CLIENTS = int(sys.argv[3]) if len(sys.argv) > 3 else 24
CODECS = ["PCM8", "PCM11", "PCM22", "PCM44", "GSM610_8", "GSM610_11", "GSM610_22"]

lock = threading.Lock()
counts = {}


def count(key, n=1):
    with lock:
        counts[key] = counts.get(key, 0) + n


def frame(body):
    return struct.pack(">i", len(body)) + body


def command(text):
    return frame(("KAVREL||" + text).ljust(75)[:75].encode("utf-16-le"))


class Client:
    def __init__(self, source):
        self.sock = socket.socket()
        self.sock.bind((source, 0))
        self.sock.settimeout(10)
        self.sock.connect(("127.0.0.1", PORT))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""
        self.frames = []
        self.closed = False

    def send(self, data):
        try:
            self.sock.sendall(data)
            return True
        except OSError:
            self.closed = True
            return False

    def pump(self, seconds):
        """Reads and splits frames for a while; False once the server has closed."""
        end = time.monotonic() + seconds
        while not self.closed:
            left = end - time.monotonic()
            if left <= 0:
                break
            if not select.select([self.sock], [], [], left)[0]:
                break
            try:
                data = self.sock.recv(65536)
            except OSError:
                data = b""
            if not data:
                self.closed = True
                break
            self.buf += data
            while len(self.buf) >= 4:
                (n,) = struct.unpack(">i", self.buf[:4])
                if n < 0 or n > (1 << 20):
                    count("bad framing from the server")
                    self.closed = True
                    break
                if len(self.buf) < 4 + n:
                    break
                self.frames.append(self.buf[4:4 + n])
                self.buf = self.buf[4 + n:]
        return not self.closed

    def take(self):
        frames, self.frames = self.frames, []
        audio = sum(1 for f in frames if len(f) != 150)
        count("audio frames received", audio)
        return [f[:150].decode("utf-16-le").strip() for f in frames if len(f) == 150]

    def close(self, abrupt=False):
        if abrupt:  # a reset, as from a crashed client
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()
        self.closed = True


def good_session(rng, deadline):
    c = Client("127.0.0.%d" % rng.randint(2, 60))
    codec = rng.choice(CODECS)
    c.send(command("U:TEST||P:qoxa||C:%s||M:%d||B:%d||" % (codec, rng.randint(1, 2),
                                                            rng.choice([8, 16]))))
    c.pump(3)
    answers = c.take()
    if not answers or not answers[0].startswith("KAVREL||C:"):
        count("good logins not answered")
        c.close()
        return
    count("good logins")
    end = min(deadline, time.monotonic() + rng.uniform(0.5, 15))
    keyed = False
    while time.monotonic() < end and not c.closed:
        action = rng.random()
        if action < 0.15:
            keyed = not keyed
            c.send(command("P:%d||" % keyed))
            count("PTT commands")
        elif action < 0.20:
            c.send(command("E:%d||" % rng.randint(0, 1)))
            count("echo commands")
        elif action < 0.27:
            c.send(command("C:%s||M:%d||B:%d||" % (rng.choice(CODECS), rng.randint(1, 2),
                                                   rng.choice([8, 16]))))
            count("codec requests")
        elif action < 0.60:
            n = rng.randint(1, 20)
            c.send(b"".join(frame(bytes(rng.choice([0, 80, 160, 441, 1764, 4000])))
                            for _ in range(n)))
            count("audio frames sent", n)
        elif action < 0.62:
            time.sleep(rng.uniform(0.5, 3))  # stops reading for a while
            count("stalls")
        elif action < 0.63:
            c.send(command("U:TEST||P:qoxa||"))  # a second login: ignored
            count("repeated logins")
        c.pump(rng.uniform(0.01, 0.2))
        for text in c.take():
            if "Server Shutdown" in text:
                count("shutdown notices")
    count("sessions ended keyed" if keyed else "sessions ended unkeyed")
    c.close(abrupt=rng.random() < 0.3)


def bad_login(rng):
    # Wrong passwords come from addresses of their own, which get throttled.
    c = Client("127.0.1.%d" % rng.randint(1, 20))
    c.send(command("U:%s||P:guess%d||" % (rng.choice(["TEST", "DL1ABC", "test"]),
                                          rng.randint(0, 999))))
    c.pump(5)
    answers = c.take()
    count("bad logins refused" if answers == ["KAVREL||D:Invalid user or password||"]
          else "bad logins answered otherwise")
    c.close()


def idle(rng):
    c = Client("127.0.2.%d" % rng.randint(1, 50))
    if rng.random() < 0.5:
        c.send(command("U:TEST||P:qoxa||")[:rng.randint(1, 153)])  # never finished
    c.pump(rng.uniform(0, 12))
    count("idle connections closed by the server" if c.closed else "idle connections given up")
    c.close()


def garbage(rng):
    c = Client("127.0.3.%d" % rng.randint(1, 50))
    kind = rng.random()
    if kind < 0.3:
        c.send(struct.pack(">i", rng.choice([-1, -150, (1 << 20) + 1, 0x7FFFFFFF])))
    elif kind < 0.6:
        c.send(bytes(rng.getrandbits(8) for _ in range(rng.randint(1, 400))))
    else:
        c.send(frame(bytes(rng.getrandbits(8) for _ in range(150))))
    c.pump(rng.uniform(0, 2))
    count("garbage connections")
    c.close(abrupt=rng.random() < 0.5)


def worker(seed, deadline):
    rng = random.Random(seed)
    while time.monotonic() < deadline:
        kind = rng.random()
        try:
            if kind < 0.55:
                good_session(rng, deadline)
            elif kind < 0.70:
                bad_login(rng)
            elif kind < 0.85:
                idle(rng)
            else:
                garbage(rng)
            count("connections")
        except OSError as e:
            count("client errors: " + type(e).__name__)
            time.sleep(0.2)


def main():
    deadline = time.monotonic() + SECONDS
    threads = [threading.Thread(target=worker, args=(i, deadline)) for i in range(CLIENTS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(json.dumps(dict(sorted(counts.items()))))


main()
