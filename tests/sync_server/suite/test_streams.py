"""The poke and awareness event streams: who is poked, routing by room,
keep-alive comments, and the stream faults."""
import json
import os
import socket
import time
import unittest

from harness import ServerCase, b64, enrol, login, wait_for


class Stream:
    """A raw event-stream reader that decodes chunked framing itself."""

    def __init__(self, srv, path, token):
        self.sock = socket.create_connection((srv.host, srv.port), timeout=20)
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s\r\n"
                           "Accept: text/event-stream\r\nContent-Length: 0\r\n\r\n" % (path, token)).encode())
        self.buf = b""
        head = self._until(b"\r\n\r\n")
        self.status = int(head.split()[1])
        self.headers = head.decode()
        self.chunked = "Transfer-Encoding: chunked" in self.headers
        self.text = b""

    def _until(self, sep):
        while sep not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError
            self.buf += data
        out, _, self.buf = self.buf.partition(sep)
        return out

    def _fill(self):
        if not self.chunked:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError
            self.text += data
            return
        size = int(self._until(b"\r\n"), 16)
        if size == 0:
            raise EOFError
        while len(self.buf) < size + 2:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError
            self.buf += data
        self.text += self.buf[:size]
        self.buf = self.buf[size + 2:]

    def line(self):
        while b"\n" not in self.text:
            self._fill()
        out, _, self.text = self.text.partition(b"\n")
        return out.decode()

    def next_data(self):
        while True:
            line = self.line()
            if line.startswith("data"):
                return line

    def close(self):
        self.sock.close()


def push_one(srv, token, query=""):
    srv.json("POST", "/sync/push" + query, {"blobs": [{
        "blob_id_hex": os.urandom(16).hex(), "base_version": 0, "content_nonce_hex": "00" * 24,
        "ciphertext_b64": b64(b"x")}]}, token=token)


def wait_streams(srv, kind, n):
    wait_for(lambda: len(srv.control("GET", "/streams")[kind]) >= n, what="%d %s streams" % (n, kind))


class Poke(ServerCase):
    server_args = ("--keepalive-ms", "200")

    def setUp(self):
        super().setUp()
        self.streams = []

    def tearDown(self):
        for s in self.streams:
            s.close()
        wait_for(lambda: not self.srv.control("GET", "/streams")["poke"] and
                 not self.srv.control("GET", "/streams")["awareness"], what="streams to end")

    def open(self, path, token):
        s = Stream(self.srv, path, token)
        self.streams.append(s)
        return s

    def test_push_pokes_every_stream_of_the_account_and_no_other(self):
        cred = os.urandom(32)
        acct, _, a = enrol(self.srv, cred)
        self.srv.control("POST", "/account", {"account_hash_hex": acct, "auto_approve": True})
        b = login(self.srv, acct, cred, os.urandom(16).hex())["token_hex"]
        _, _, other = enrol(self.srv)
        sa, sb, so = self.open("/sync/poke", a), self.open("/sync/poke", b), self.open("/sync/poke", other)
        self.assertEqual((sa.status, sb.status, so.status), (200, 200, 200))
        self.assertIn("text/event-stream", sa.headers)
        wait_streams(self.srv, "poke", 3)
        push_one(self.srv, a)
        self.assertTrue(sa.next_data().startswith("data"))
        self.assertTrue(sb.next_data().startswith("data"))
        # The other account's stream sees only keep-alive comments.
        lines = [so.line() for _ in range(3)]
        self.assertTrue(all(l.startswith(":") or l == "" for l in lines), lines)
        self.assertIn(":ka", lines)
        # vault.meta changes poke too; a person token sees its namespaces.
        self.srv.call("PUT", "/vault.meta", b"ZUV6", token=b)
        self.assertTrue(sa.next_data())
        ns = os.urandom(16).hex()
        push_one(self.srv, other, "?account=" + ns)
        self.assertTrue(so.next_data())

    def test_refused_token_and_control_poke(self):
        s = Stream(self.srv, "/sync/poke", "ab" * 32)
        self.assertEqual(s.status, 401)
        s.close()
        acct, _, t = enrol(self.srv)
        st = self.open("/sync/poke", t)
        wait_streams(self.srv, "poke", 1)
        self.srv.control("POST", "/poke", {"account_hash_hex": acct})
        self.assertTrue(st.next_data())

    def test_control_port_ends_streams(self):
        _, _, t = enrol(self.srv)
        poke = self.open("/sync/poke", t)
        aware = self.open("/sync/awareness?rooms=" + "ab" * 16, t)
        wait_streams(self.srv, "poke", 1)
        wait_streams(self.srv, "awareness", 1)
        self.assertEqual(self.srv.control("POST", "/streams/end", {"kind": "poke"})["ended"], 1)
        with self.assertRaises(EOFError):
            while True:
                poke.line()
        self.assertEqual(len(self.srv.control("GET", "/streams")["awareness"]), 1)
        self.srv.control("POST", "/streams/end", {})
        with self.assertRaises(EOFError):
            while True:
                aware.line()

    def test_duplicate_and_endless_line_faults(self):
        acct, _, t = enrol(self.srv)
        self.srv.fault(method="GET", path="/sync/poke", duplicate=True)
        st = self.open("/sync/poke", t)
        wait_streams(self.srv, "poke", 1)
        push_one(self.srv, t)
        st.next_data()
        st.next_data()
        self.srv.fault(method="GET", path="/sync/poke", endless_line=True)
        endless = Stream(self.srv, "/sync/poke", t)
        got = 0
        while got < 1 << 20:
            endless._fill()
            got = len(endless.text)
        self.assertNotIn(b"\n", endless.text)
        endless.close()
        self.srv.fault(method="GET", path="/sync/poke", silent=True)
        quiet = self.open("/sync/poke", t)
        quiet.sock.settimeout(1.0)
        with self.assertRaises(socket.timeout):
            quiet.line()
        self.srv.fault(method="GET", path="/sync/poke", eof_framed=True)
        plain = self.open("/sync/poke", t)
        self.assertFalse(plain.chunked)
        self.assertIn("Connection: close", plain.headers)

    def test_awareness_routes_by_room(self):
        _, _, a = enrol(self.srv)
        _, _, b = enrol(self.srv)
        r1, r2, r3 = sorted(os.urandom(16).hex() for _ in range(3))
        both = self.open("/sync/awareness?rooms=%s,%s" % (r1, r2), a)
        third = self.open("/sync/awareness?rooms=" + r3, b)
        wait_streams(self.srv, "awareness", 2)
        frame = b64(bytes.fromhex(r2) + os.urandom(40))
        self.srv.json("POST", "/sync/awareness", {"frames": [{"room_id_hex": r2, "frame_b64": frame}]}, token=b)
        line = both.next_data()
        self.assertEqual(line, 'data: {"room_id_hex":"%s","frame_b64":"%s"}' % (r2, frame))
        self.srv.json("POST", "/sync/awareness", {"frames": [{"room_id_hex": r3, "frame_b64": frame}]}, token=a)
        self.assertIn('"frame_b64":"%s"' % frame, third.next_data())
        # Duplicate and reordered delivery on request.
        f1, f2 = b64(b"one"), b64(b"two")
        self.srv.fault(method="POST", path="/sync/awareness", duplicate=True, reverse=True)
        self.srv.json("POST", "/sync/awareness", {"frames": [{"room_id_hex": r1, "frame_b64": f1},
                                                            {"room_id_hex": r1, "frame_b64": f2}]}, token=a)
        got = [json.loads(both.next_data()[6:])["frame_b64"] for _ in range(4)]
        self.assertEqual(got, [f2, f2, f1, f1])
        for body, status in [({"frames": [{"room_id_hex": r1, "frame_b64": f1}] * 257}, 413),
                             ({"frames": [{"room_id_hex": "zz", "frame_b64": f1}]}, 400),
                             ({"frames": [{"room_id_hex": r1, "frame_b64": b64(b"x" * 70000)}]}, 413)]:
            self.assertEqual(self.srv.call("POST", "/sync/awareness", body, token=a)[0], status)
        self.srv.fault(method="POST", path="/sync/awareness", status=429)
        self.assertEqual(self.srv.call("POST", "/sync/awareness", {"frames": []}, token=a)[0], 429)
        s = Stream(self.srv, "/sync/awareness?rooms=xyz", a)
        self.assertEqual(s.status, 400)
        s.close()


if __name__ == "__main__":
    unittest.main()
