"""Every fault rule of the control port, seen from a raw client."""
import base64
import hashlib
import http.client
import json
import os
import socket
import time
import unittest

from harness import ServerCase, b64, enrol, raw_exchange


def push_body(i, data=b"x", base=0, nonce=None):
    return {"blobs": [{"blob_id_hex": i, "base_version": base, "content_nonce_hex": nonce or "00" * 24,
                       "ciphertext_b64": b64(data)}]}


def raw_request(method, path, token, body=b""):
    return (("%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s\r\nContent-Length: %d\r\n"
             "Content-Type: application/json\r\nConnection: close\r\n\r\n") % (method, path, token, len(body))).encode() + body


class Faults(ServerCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.acct, _, cls.t = enrol(cls.srv)

    def pull_ids(self):
        return [m["uuid_hex"] for m in self.srv.json("GET", "/sync/pull?cursor=0", token=self.t)["metas"]]

    def test_forced_statuses_answer_without_processing(self):
        cases = [("GET", "/sync/pull", 401, "device_revoked"), ("POST", "/sync/push", 403, "frozen"),
                 ("POST", "/sync/push", 409, "head_stale"), ("GET", "/sync/pull", 410, "cursor_expired"),
                 ("POST", "/sync/push", 413, None), ("GET", "/sync/pull", 429, None),
                 ("GET", "/sync/blob", 500, None), ("GET", "/sync/pull", 503, None),
                 ("POST", "/sync/push", 507, None), ("PUT", "/attachments/*", 507, None)]
        for method, path, status, code in cases:
            rule = {"method": method, "path": path, "status": status}
            if code:
                rule["error_code"] = code
            self.srv.fault(**rule)
            target = {"/sync/pull": "/sync/pull?cursor=0", "/sync/blob": "/sync/blob?id=" + "00" * 16,
                      "/sync/push": "/sync/push", "/attachments/*": "/attachments/%s?offset=0&total=1" % ("00" * 32)}
            i = os.urandom(16).hex()
            got, _, body = self.srv.call(method, target[path], push_body(i) if method == "POST" else b"x", token=self.t)
            self.assertEqual(got, status, (method, path))
            if code:
                self.assertEqual(json.loads(body), {"error_code": code})
            self.assertNotIn(i, self.pull_ids())
        # Headers and raw bodies: a 401 HEAD carrying x-error-code.
        self.srv.fault(method="HEAD", path="/attachments/*", status=401, headers={"x-error-code": "device_revoked"})
        status, h, _ = self.srv.call("HEAD", "/attachments/" + "00" * 32, token=self.t)
        self.assertEqual((status, h["x-error-code"]), (401, "device_revoked"))
        self.srv.fault(method="GET", path="/sync/pull", status=200, body="not json at all")
        self.assertEqual(self.srv.call("GET", "/sync/pull?cursor=0", token=self.t)[2], b"not json at all")

    def test_matching_skip_count_and_removal(self):
        rid = self.srv.fault(method="GET", path="/sync/pull", query_contains="reconcile=1", skip=1, count=2,
                             status=429)
        seen = [self.srv.call("GET", "/sync/pull?cursor=0&reconcile=1", token=self.t)[0] for _ in range(4)]
        self.assertEqual(seen, [200, 429, 429, 200])
        self.assertEqual(self.srv.call("GET", "/sync/pull?cursor=0", token=self.t)[0], 200)
        rule = next(r for r in self.srv.control("GET", "/faults")["rules"] if r["id"] == rid)
        self.assertEqual((rule["hits"], rule["remaining"]), (2, 0))
        forever = self.srv.fault(method="*", path="/sync/*", count=-1, status=503, conn="tls")
        self.assertEqual(self.srv.call("GET", "/sync/pull?cursor=0", token=self.t)[0], 200)  # plain: no match
        forever = self.srv.fault(method="*", path="/sync/*", count=-1, status=503)
        self.assertEqual(self.srv.call("GET", "/sync/pull?cursor=0", token=self.t)[0], 503)
        self.srv.control("DELETE", "/faults/%d" % forever)
        self.assertEqual(self.srv.call("GET", "/sync/pull?cursor=0", token=self.t)[0], 200)
        # Only requests without a bearer, or only those with one.
        bare = self.srv.call("GET", "/sync/pull?cursor=0")[0]
        self.assertNotEqual(bare, 503)
        for bearer, hit, passed in ((False, None, self.t), (True, self.t, None)):
            self.srv.fault(method="GET", path="/sync/pull", bearer=bearer, count=-1, status=503)
            self.assertEqual(self.srv.call("GET", "/sync/pull?cursor=0", token=passed)[0], 200 if passed else bare)
            self.assertEqual(self.srv.call("GET", "/sync/pull?cursor=0", token=hit)[0], 503)
            self.srv.control("DELETE", "/faults")
        with self.assertRaises(AssertionError):
            self.srv.fault(method="GET", path="/sync/pull", bearer="none", status=503)

    def test_reply_headers_on_a_processed_request(self):
        # An x-uploaded-length that never advances while the bytes are stored.
        self.srv.fault(method="PUT", path="/attachments/*", count=-1, set_headers={"x-uploaded-length": "0"})
        path = "/attachments/" + os.urandom(32).hex()
        for off in (0, 2):
            status, h, _ = self.srv.call("PUT", "%s?offset=%d&total=4" % (path, off), b"ab", token=self.t)
            self.assertEqual((status, h["x-uploaded-length"]), (200, "0"))
        self.srv.control("DELETE", "/faults")
        self.assertIn("x-complete", self.srv.call("HEAD", path, token=self.t)[1])
        self.srv.fault(method="HEAD", path="/attachments/*", remove_headers=["x-uploaded-length"])
        self.assertNotIn("x-uploaded-length", self.srv.call("HEAD", path, token=self.t)[1])

    def test_dropped_connections(self):
        host, port = self.srv.host, self.srv.port
        since = self.srv.last_seq()
        # Before answering: nothing committed, nothing sent.
        i = os.urandom(16).hex()
        self.srv.fault(method="POST", path="/sync/push", drop="before_reply")
        self.assertEqual(raw_exchange(host, port, raw_request("POST", "/sync/push", self.t,
                                                              json.dumps(push_body(i)).encode())), b"")
        self.assertNotIn(i, self.pull_ids())
        # A committed push whose reply is lost.
        self.srv.fault(method="POST", path="/sync/push", drop="after_commit")
        self.assertEqual(raw_exchange(host, port, raw_request("POST", "/sync/push", self.t,
                                                              json.dumps(push_body(i)).encode())), b"")
        self.assertIn(i, self.pull_ids())
        # Mid-body: the head promises more than arrives.
        self.srv.fault(method="GET", path="/sync/pull", drop="mid_body")
        out = raw_exchange(host, port, raw_request("GET", "/sync/pull?cursor=0", self.t))
        head, _, body = out.partition(b"\r\n\r\n")
        length = int(head.split(b"Content-Length: ")[1].split(b"\r\n")[0])
        self.assertTrue(0 < len(body) < length, (len(body), length))
        # The server stops reading a request half-way.
        self.srv.fault(method="POST", path="/sync/push", drop="request_mid_body", reset=True)
        s = socket.create_connection((host, port), timeout=10)
        big = json.dumps(push_body(os.urandom(16).hex(), os.urandom(1 << 20))).encode()
        with self.assertRaises(OSError):
            s.sendall(raw_request("POST", "/sync/push", self.t, big))
            time.sleep(0.2)
            s.sendall(b"x" * (4 << 20))
            if not s.recv(10):
                raise ConnectionResetError
        s.close()
        # A request of an earlier test can still be logged after `since`
        # (a trickled reply ends late): only the drops count here.
        outcomes = [r["outcome"] for r in self.srv.requests(since)
                    if r["rule"] and r["outcome"].startswith("dropped_")]
        self.assertEqual(outcomes[:4], ["dropped_before_reply", "dropped_after_commit", "dropped_mid_body",
                                        "dropped_request_mid_body"])

    def test_delay_and_trickle(self):
        self.srv.fault(method="GET", path="/sync/pull", delay_ms=300)
        start = time.monotonic()
        self.assertEqual(self.srv.call("GET", "/sync/pull?cursor=0", token=self.t)[0], 200)
        self.assertGreaterEqual(time.monotonic() - start, 0.3)
        self.srv.fault(method="GET", path="/sync/pull", trickle={"bytes": 10, "interval_ms": 20})
        start = time.monotonic()
        status, _, body = self.srv.call("GET", "/sync/pull?cursor=0", token=self.t)
        self.assertEqual(status, 200)
        json.loads(body)
        self.assertGreaterEqual(time.monotonic() - start, 0.2)

    def test_malformed_replies(self):
        self.srv.json("POST", "/sync/push", push_body(os.urandom(16).hex()), token=self.t)
        def body_of(kind, **extra):
            self.srv.fault(method="GET", path="/sync/pull", malformed=kind, **extra)
            return self.srv.call("GET", "/sync/pull?cursor=0", token=self.t)[2]
        dup = body_of("duplicate_key")
        self.assertEqual(dup.count(b'"head":'), 2)
        self.assertTrue(body_of("trailing_garbage").endswith(b" x"))
        self.assertTrue(body_of("second_value").endswith(b" {}"))
        for kind in ["truncated", "not_json"]:
            with self.assertRaises(ValueError):
                json.loads(body_of(kind))
        self.assertEqual(body_of("empty"), b"")
        self.assertNotIn("next_cursor", json.loads(body_of("missing_key", key="next_cursor")))
        def hex_lengths(v):
            if isinstance(v, dict):
                return [len(x) for k, x in v.items() if k.endswith("_hex")] + sum(map(hex_lengths, v.values()), [])
            return sum(map(hex_lengths, v), []) if isinstance(v, list) else []
        self.assertTrue(any(n % 2 for n in hex_lengths(json.loads(body_of("wrong_hex_length")))))
        self.assertEqual(json.loads(body_of("negative_number"))["metas"][0]["size"], -1)
        self.srv.fault(method="GET", path="/sync/blob", malformed="noncanonical_b64")
        i = self.pull_ids()[0]
        text = json.loads(self.srv.call("GET", "/sync/blob?id=" + i, token=self.t)[2])["ciphertext_b64"]
        self.assertNotEqual(base64.b64encode(base64.b64decode(text)).decode(), text)
        host, port = self.srv.host, self.srv.port
        for kind, check in [("bad_status_line", lambda o: o.startswith(b"HTTP/1.1 2x0")),
                            ("lone_lf", lambda o: b"\r\n" not in o.partition(b"\n\n")[0] and b"\n\n" in o),
                            ("no_length", lambda o: b"Content-Length" not in o and o.endswith(b"}")),
                            ("double_length", lambda o: o.count(b"Content-Length") == 2)]:
            self.srv.fault(method="GET", path="/sync/pull", malformed=kind)
            out = raw_exchange(host, port, raw_request("GET", "/sync/pull?cursor=0", self.t), timeout=3)
            self.assertTrue(check(out), (kind, out[:200]))
        # A 204 without Content-Length on a connection that stays open.
        self.srv.fault(method="GET", path="/sync/pull", status=204, malformed="omit_length")
        s = socket.create_connection((host, port), timeout=10)
        s.sendall(raw_request("GET", "/sync/pull?cursor=0", self.t).replace(b"Connection: close\r\n", b""))
        head = s.recv(65536)
        self.assertTrue(head.startswith(b"HTTP/1.1 204") and head.endswith(b"\r\n\r\n"), head)
        self.assertNotIn(b"Content-Length", head)
        s.sendall(raw_request("GET", "/sync/pull?cursor=0", self.t))
        self.assertTrue(s.recv(65536).startswith(b"HTTP/1.1 200"))
        s.close()
        # An interim 100 before the answer, a 70 KiB head and a body past 64 MiB.
        self.srv.fault(method="GET", path="/sync/pull", interim_100=True)
        out = raw_exchange(host, port, raw_request("GET", "/sync/pull?cursor=0", self.t))
        self.assertTrue(out.startswith(b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"), out[:80])
        self.srv.fault(method="GET", path="/sync/pull", pad_head=70000)
        head = raw_exchange(host, port, raw_request("GET", "/sync/pull?cursor=0", self.t)).partition(b"\r\n\r\n")[0]
        self.assertGreater(len(head), 70000)
        self.srv.fault(method="GET", path="/sync/pull", pad_body=64 << 20)
        status, _, body = self.srv.call("GET", "/sync/pull?cursor=0", token=self.t)
        self.assertGreater(len(body), 64 << 20)
        self.assertIn("next_cursor", json.loads(body))
        self.srv.fault(method="GET", path="/sync/pull", chunked=True, malformed="bad_chunk")
        out = raw_exchange(host, port, raw_request("GET", "/sync/pull?cursor=0", self.t), timeout=3)
        self.assertIn(b"\r\n\r\nzz\r\n", out)

    def test_chunked_replies_with_trailers_keep_the_connection(self):
        self.srv.fault(method="GET", path="/sync/pull", chunked=True, chunk_size=7, trailers=True)
        c = self.srv.connect()
        status, h, body = self.srv.call("GET", "/sync/pull?cursor=0", token=self.t, conn=c)
        self.assertEqual((status, h.get("transfer-encoding")), (200, "chunked"))
        self.assertIn("next_cursor", json.loads(body))
        self.assertEqual(self.srv.call("GET", "/sync/pull?cursor=0", token=self.t, conn=c)[0], 200)
        c.close()

    def test_listing_and_served_bytes(self):
        ids = sorted(os.urandom(16).hex() for _ in range(3))
        first = os.urandom(200)
        for i in ids:
            self.srv.json("POST", "/sync/push", push_body(i, first, nonce="11" * 24), token=self.t)
        v = {m["uuid_hex"]: m["version"] for m in
             self.srv.json("GET", "/sync/pull?cursor=0", token=self.t)["metas"]}
        second = os.urandom(200)
        self.srv.json("POST", "/sync/push", push_body(ids[0], second, v[ids[0]], nonce="22" * 24), token=self.t)
        base = [m["uuid_hex"] for m in self.srv.json("GET", "/sync/pull?cursor=0", token=self.t)["metas"]]

        def listing(**l):
            self.srv.fault(method="GET", path="/sync/pull", listing=l)
            return self.srv.json("GET", "/sync/pull?cursor=0", token=self.t)["metas"]
        self.assertEqual([m["uuid_hex"] for m in listing(reverse=True)], base[::-1])
        self.assertEqual([m["uuid_hex"] for m in listing(duplicate_first=True)], [base[0]] + base)
        self.assertEqual([m["uuid_hex"] for m in listing(omit_ids=[ids[1]])], [i for i in base if i != ids[1]])
        self.assertEqual([m["uuid_hex"] for m in listing(drop_last=1)], base[:-1])
        self.assertNotEqual(listing(other_nonce=True)[0]["content_nonce_hex"], "11" * 24)

        def served(path_kind, **s):
            self.srv.fault(method="*", path=path_kind, serve=s)
            if path_kind == "/sync/blob":
                text = self.srv.json("GET", "/sync/blob?id=" + ids[0], token=self.t)["ciphertext_b64"]
            else:
                text = self.srv.json("POST", "/sync/blobs", {"blob_ids_hex": [ids[0]]}, token=self.t)["blobs"][0][
                    "ciphertext_b64"]
            return base64.b64decode(text)
        for kind in ["/sync/blob", "/sync/blobs"]:
            self.assertEqual(served(kind, older_version=True), first)
            flipped = served(kind, flip_byte=5)
            self.assertEqual([k for k in range(200) if flipped[k] != second[k]], [5])
            other = served(kind, other_nonce_at=112)
            self.assertEqual([k for k in range(200) if other[k] != second[k]], list(range(112, 136)))

    def test_heads_batch_ranges_and_endless_head(self):
        rec = os.urandom(50)
        cur = self.srv.json("GET", "/sync/pull?cursor=0", token=self.t)["head"]
        prev = cur["head_id_hex"] if cur else "0" * 64
        self.srv.json("POST", "/sync/push", {"blobs": [], "new_head": {"prev_head_hash_hex": prev,
                                                                        "record_b64": b64(rec)}}, token=self.t)
        self.srv.fault(method="GET", path="/sync/pull", head="wrong_id")
        head = self.srv.json("GET", "/sync/pull?cursor=0", token=self.t)["head"]
        self.assertEqual(base64.b64decode(head["record_b64"]), rec)
        self.assertNotEqual(head["head_id_hex"], hashlib.sha256(rec).hexdigest())
        self.srv.fault(method="GET", path="/sync/pull", head="flip_record")
        head = self.srv.json("GET", "/sync/pull?cursor=0", token=self.t)["head"]
        self.assertNotEqual(base64.b64decode(head["record_b64"]), rec)
        self.assertEqual(head["head_id_hex"], hashlib.sha256(rec).hexdigest())
        # No batch endpoint.
        self.srv.fault(method="POST", path="/sync/blobs", count=-1, status=404)
        self.assertEqual(self.srv.call("POST", "/sync/blobs", {"blob_ids_hex": []}, token=self.t)[0], 404)
        self.srv.control("DELETE", "/faults")
        # An over-long 206.
        path = "/attachments/" + os.urandom(32).hex()
        self.srv.call("PUT", path + "?offset=0&total=10", b"0123456789", token=self.t)
        self.srv.fault(method="GET", path="/attachments/*", overlong_206=5)
        status, h, body = self.srv.call("GET", path, token=self.t, headers={"Range": "bytes=0-3"})
        self.assertEqual((status, body, h["content-range"]), (206, b"0123XXXXX", "bytes 0-3/10"))
        # An endless header line.
        self.srv.fault(method="GET", path="/sync/pull", endless_line="head")
        s = socket.create_connection((self.srv.host, self.srv.port), timeout=10)
        s.sendall(raw_request("GET", "/sync/pull?cursor=0", self.t))
        got = b""
        while len(got) < 1 << 20:
            got += s.recv(65536)
        s.close()
        self.assertNotIn(b"\r\n", got.split(b"X-Filler: ", 1)[1])

    def test_bad_rules_are_refused(self):
        with self.assertRaises(AssertionError):
            self.srv.control("POST", "/faults", [1, 2])
        with self.assertRaises(AssertionError):
            self.srv.control("POST", "/faults", {"path": 5})
        # A rule whose action has the wrong type costs one 500, not the server.
        self.srv.fault(method="GET", path="/sync/pull", delay_ms="soon")
        self.assertEqual(self.srv.call("GET", "/sync/pull?cursor=0", token=self.t)[0], 500)
        self.assertEqual(self.srv.call("GET", "/sync/pull?cursor=0", token=self.t)[0], 200)


if __name__ == "__main__":
    unittest.main()
