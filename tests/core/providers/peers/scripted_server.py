#!/usr/bin/env python3
"""A scripted HTTP/1.1 peer standing in for a model server or an AI provider.

Usage: scripted_server.py --script FILE --record DIR --port-file FILE
                          [--host 127.0.0.1] [--tls CERT KEY]

The script is a JSON list of answers, one a connection in order (the last
one repeats). An answer holds:
  status     the status code (default 200)
  body       the body text, or body_size: that many "a" bytes (streamed)
  framing    "length" (default), "chunked" or "close"
  trickle_ms pause between single bytes of the body
  stall      true: read the request, then send nothing until the peer leaves
  hold_until a file path: the answer waits until that file exists (at most
             two minutes), so a test can act between a request and its answer
  headers    extra header lines {name: value}
Every request is recorded whole as DIR/<n>.req (n from 0); the port is
written to the port file once the socket listens.
"""
import argparse
import json
import os
import socket
import ssl
import threading
import time


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return data
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        rest += chunk
    return head + b"\r\n\r\n" + rest


class Repeated:
    """body_size bytes of "a", sent in blocks rather than held whole."""

    def __init__(self, size):
        self.size = size

    def __len__(self):
        return self.size

    def __getitem__(self, s):
        start, stop, _ = s.indices(self.size)
        return b"a" * max(0, stop - start)


def send_body(conn, body, trickle_ms):
    if isinstance(body, Repeated) and not trickle_ms:
        block = b"a" * 65536
        left = len(body)
        while left > 0:
            conn.sendall(block[:min(left, len(block))])
            left -= len(block)
        return
    if trickle_ms:
        for i in range(len(body)):
            conn.sendall(body[i:i + 1])
            time.sleep(trickle_ms / 1000.0)
    else:
        conn.sendall(body)


def answer(conn, entry):
    if entry.get("stall"):
        try:
            while conn.recv(4096):
                pass
        except OSError:
            pass
        return
    status = entry.get("status", 200)
    if "body_size" in entry:
        body = Repeated(entry["body_size"])
    else:
        body = entry.get("body", "").encode()
    framing = entry.get("framing", "length")
    lines = ["HTTP/1.1 %d Scripted" % status]
    for name, value in entry.get("headers", {}).items():
        lines.append("%s: %s" % (name, value))
    if framing == "chunked":
        lines.append("Transfer-Encoding: chunked")
    elif framing == "length":
        lines.append("Content-Length: %d" % len(body))
    else:
        lines.append("Connection: close")
    conn.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
    trickle = entry.get("trickle_ms", 0)
    if framing == "chunked":
        half = len(body) // 2
        for part in (body[:half], body[half:]):
            if part:
                conn.sendall(b"%x\r\n" % len(part))
                send_body(conn, part, trickle)
                conn.sendall(b"\r\n")
        conn.sendall(b"0\r\n\r\n")
    else:
        send_body(conn, body, trickle)


def serve(conn, index, entry, record, context):
    try:
        if context is not None:
            conn = context.wrap_socket(conn, server_side=True)
        request = read_request(conn)
        # Renamed into place whole: a test waits for the name to appear and
        # then reads it.
        path = os.path.join(record, "%d.req" % index)
        with open(path + ".part", "wb") as f:
            f.write(request)
        os.replace(path + ".part", path)
        hold = entry.get("hold_until")
        deadline = time.monotonic() + 120
        while hold and not os.path.exists(hold) and time.monotonic() < deadline:
            time.sleep(0.01)
        answer(conn, entry)
    except (OSError, ssl.SSLError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--script", required=True)
    ap.add_argument("--record", required=True)
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--tls", nargs=2)
    args = ap.parse_args()
    with open(args.script) as f:
        script = json.load(f)
    context = None
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls[0], args.tls[1])
    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.host, 0))
    listener.listen(64)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(tmp, args.port_file)
    index = 0
    while True:
        conn, _ = listener.accept()
        entry = script[min(index, len(script) - 1)]
        threading.Thread(target=serve, args=(conn, index, entry, args.record, context), daemon=True).start()
        index += 1


if __name__ == "__main__":
    main()
