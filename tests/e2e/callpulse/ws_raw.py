#!/usr/bin/python3
"""A WebSocket client on raw frames, for the end-to-end tests of what callpulse answers.

  ws_raw.py CASES OUT

CASES is a JSON file: {"url": "ws://HOST:PORT/PATH?QUERY", "protocol": P, "cases": [...]},
each case {"name": N, "frames": [[FIRST_BYTE, PAYLOAD_HEX], ...], "chop": BOOL}. For each
case a new connection is upgraded, the frames are sent masked (with "chop", one byte per
send), and what the server sends back until it closes the connection (or 3 s pass) is
written to OUT as one line "N: EVENT ...", where EVENT is "pong:<payload>", "ping",
"text", "close:<code>" ("close:-" for an empty close), then "eof" or "timeout".
"""
import base64
import json
import os
import socket
import struct
import sys
import time
import urllib.parse


def frame(first, payload):
    key = os.urandom(4)
    n = len(payload)
    if n <= 125:
        head = struct.pack("!BB", first, 0x80 | n)
    elif n <= 0xFFFF:
        head = struct.pack("!BBH", first, 0x80 | 126, n)
    else:
        head = struct.pack("!BBQ", first, 0x80 | 127, n)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def upgrade(url, protocol):
    u = urllib.parse.urlsplit(url)
    s = socket.create_connection((u.hostname, u.port), timeout=3)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(("GET %s?%s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n"
               "Sec-WebSocket-Protocol: %s\r\n\r\n" % (u.path, u.query, u.hostname, u.port, key,
                                                     protocol)).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        c = s.recv(1)
        if not c:
            raise RuntimeError("closed during the handshake")
        head += c
    if not head.startswith(b"HTTP/1.1 101"):
        raise RuntimeError("not upgraded: %r" % head.split(b"\r\n")[0])
    return s, head.split(b"\r\n\r\n", 1)[1]


def events(s, buf):
    """What the server sends until it closes, as event words."""
    out = []
    deadline = time.monotonic() + 3
    while True:
        while len(buf) >= 2:
            n = buf[1] & 0x7F
            at = 2
            if n == 126:
                if len(buf) < 4:
                    break
                n, at = struct.unpack("!H", buf[2:4])[0], 4
            elif n == 127:
                if len(buf) < 10:
                    break
                n, at = struct.unpack("!Q", buf[2:10])[0], 10
            if len(buf) < at + n:
                break
            op, payload, buf = buf[0] & 0x0F, buf[at:at + n], buf[at + n:]
            if op == 0xA:
                out.append("pong:" + payload.decode("latin-1"))
            elif op == 0x9:
                out.append("ping")
            elif op == 0x8:
                out.append("close:%d" % struct.unpack("!H", payload[:2])[0]
                           if len(payload) >= 2 else "close:-")
            else:
                out.append("text")
        left = deadline - time.monotonic()
        if left <= 0:
            return out + ["timeout"]
        s.settimeout(left)
        try:
            got = s.recv(65536)
        except socket.timeout:
            return out + ["timeout"]
        except ConnectionResetError:
            return out + ["eof"]
        if not got:
            return out + ["eof"]
        buf += got


def main():
    plan = json.load(open(sys.argv[1], encoding="utf-8"))
    with open(sys.argv[2], "w", encoding="utf-8") as out:
        for case in plan["cases"]:
            s, early = upgrade(plan["url"], plan["protocol"])
            data = b"".join(frame(first, bytes.fromhex(hexed)) for first, hexed in case["frames"])
            try:
                if case.get("chop"):
                    for i in range(len(data)):
                        s.send(data[i:i + 1])
                else:
                    s.sendall(data)
            except (BrokenPipeError, ConnectionResetError):
                pass  # what the server answered before is still to be read
            out.write("%s: %s\n" % (case["name"], " ".join(events(s, early))))
            out.flush()
            s.close()
        out.write("done\n")


if __name__ == "__main__":
    sys.exit(main())
