#!/usr/bin/python3
"""A WebSocket client of callpulse for the end-to-end tests.

  ws_client.py follow URL OUT [--protocol P ...] [--cafile PEM]
      connects (offering the given subprotocols), writes "subprotocol <name>" to OUT, then
      every text message received as one line, and "closed" when the connection ends.
      A wss:// URL trusts only the certificates in PEM (the system's store without it) and
      writes "certificate <common name>" first; a certificate it does not trust gives
      "refused certificate". With --timed, the first line is "handshake N ms": from the start
      of the TCP connect to the end of the WebSocket handshake.
  ws_client.py stall URL OUT --protocol P [--cafile PEM]
      completes the handshake with a tiny receive buffer, writes "ready", then reads
      nothing until the file OUT.drain exists; then reads to the end and writes "closed".
      A wss:// URL trusts the certificates in PEM.
"""
import argparse
import asyncio
import base64
import os
import socket
import ssl
import sys
import time
import urllib.parse

import websockets


def note(path, line):
    with open(path, "a", encoding="utf-8") as f:
        f.write(line + "\n")


async def follow(url, out, protocols, cafile, timed):
    tls = None
    if url.startswith("wss:"):
        tls = ssl.create_default_context(cafile=cafile)
    started = time.monotonic()
    async with websockets.connect(url, subprotocols=protocols or None, max_size=None,
                                  open_timeout=10, ping_interval=None, ssl=tls) as ws:
        if timed:
            note(out, "handshake %d ms" % ((time.monotonic() - started) * 1000))
        if tls:
            cert = ws.transport.get_extra_info("ssl_object").getpeercert()
            names = dict(pair[0] for pair in cert["subject"])
            note(out, "certificate %s" % names["commonName"])
        note(out, "subprotocol %s" % ws.subprotocol)
        try:
            async for msg in ws:
                note(out, msg)
        except websockets.ConnectionClosed:
            pass
    note(out, "closed")


def stall(url, out, protocols, cafile):
    u = urllib.parse.urlsplit(url)
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect((u.hostname, u.port))
    if u.scheme == "wss":
        s = ssl.create_default_context(cafile=cafile).wrap_socket(s, server_hostname=u.hostname)
    key = base64.b64encode(os.urandom(16)).decode()
    req = ("GET %s?%s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Protocol: %s\r\n\r\n") % (u.path, u.query, u.hostname, u.port, key,
                                                    ", ".join(protocols))
    s.sendall(req.encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(1)
    note(out, head.split(b"\r\n")[0].decode())
    note(out, "ready")
    while not os.path.exists(out + ".drain"):
        time.sleep(0.05)
    try:
        while s.recv(65536):
            pass
    except (OSError, ssl.SSLError):
        pass
    note(out, "closed")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["follow", "stall"])
    p.add_argument("url")
    p.add_argument("out")
    p.add_argument("--protocol", action="append", default=[])
    p.add_argument("--cafile")
    p.add_argument("--timed", action="store_true")
    a = p.parse_args()
    if a.mode == "follow":
        try:
            asyncio.run(follow(a.url, a.out, a.protocol, a.cafile, a.timed))
        except websockets.InvalidStatusCode as e:
            note(a.out, "refused %d" % e.status_code)
        except ssl.SSLCertVerificationError:
            note(a.out, "refused certificate")
    else:
        stall(a.url, a.out, a.protocol, a.cafile)


if __name__ == "__main__":
    sys.exit(main())
