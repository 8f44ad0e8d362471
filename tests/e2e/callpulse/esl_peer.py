#!/usr/bin/python3
"""A scripted softswitch event socket for callpulse's end-to-end tests.

Listens on 127.0.0.1:8021, takes one connection and plays the softswitch's side: greeting,
login reply, subscription reply, then batches of frames that the test drops into a folder
as files named 001.json, 002.json, ... Each batch is {"segments": [text, ...], "pause": s}:
every segment is sent as its own write (TCP_NODELAY, a pause between them), so a frame can
be cut anywhere. Texts are sent as Latin-1, so "\\u00ff" is the byte 0xff. A batch file
named "close" ends the connection.

The login and subscription bytes are checked exactly; the outcome goes to the report file
("login ok" / "login mismatch: ..."). On a mismatch the peer answers "-ERR invalid", as the
softswitch does for a wrong password, and closes the connection. --subscription-reply
gives the frame sent in answer to the subscription instead of the "+OK" one (a refusal,
say); the connection then stays open until a "close" file.
"""
import argparse
import json
import os
import socket
import sys
import time


def read_command(conn, buf):
    """Reads up to and including the first blank line; returns (command, rest)."""
    while b"\n\n" not in buf:
        chunk = conn.recv(4096)
        if not chunk:
            return None, buf
        buf += chunk
    end = buf.index(b"\n\n") + 2
    return buf[:end], buf[end:]


def report(path, line):
    with open(path, "a") as f:
        f.write(line + "\n")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--password", default="WaveTop")
    p.add_argument("--batches", required=True)
    p.add_argument("--report", required=True)
    p.add_argument("--greeting-only", action="store_true",
                   help="close right after sending the greeting")
    p.add_argument("--subscription-reply",
                   default="Content-Type: command/reply\nReply-Text: +OK event listener enabled plain\n\n")
    args = p.parse_args()

    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 8021))
    srv.listen(1)
    report(args.report, "listening")
    conn, _ = srv.accept()
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    conn.sendall(b"Content-Type: auth/request\n\n")
    if args.greeting_only:
        conn.close()
        report(args.report, "closed")
        return

    buf = b""
    want_login = ("auth %s\n\n" % args.password).encode()
    want_event = b"event plain CHANNEL_BRIDGE CHANNEL_UNBRIDGE CHANNEL_HANGUP_COMPLETE\n\n"
    got, buf = read_command(conn, buf)
    if got != want_login:
        report(args.report, "login mismatch: %r" % got)
        conn.sendall(b"Content-Type: command/reply\nReply-Text: -ERR invalid\n\n")
        conn.close()
        return
    report(args.report, "login ok")
    conn.sendall(b"Content-Type: command/reply\nReply-Text: +OK accepted\n\n")
    got, buf = read_command(conn, buf)
    if got != want_event:
        report(args.report, "subscription mismatch: %r" % got)
        conn.close()
        return
    report(args.report, "subscription ok")
    conn.sendall(args.subscription_reply.encode("latin-1"))

    n = 1
    while True:
        name = os.path.join(args.batches, "%03d.json" % n)
        if os.path.exists(os.path.join(args.batches, "close")):
            break
        if not os.path.exists(name):
            time.sleep(0.02)
            continue
        with open(name) as f:
            batch = json.load(f)
        for i, seg in enumerate(batch["segments"]):
            if i and batch.get("pause"):
                time.sleep(batch["pause"])
            conn.sendall(seg.encode("latin-1"))
        report(args.report, "sent %03d" % n)
        n += 1
    conn.close()
    report(args.report, "closed")


if __name__ == "__main__":
    sys.exit(main())
