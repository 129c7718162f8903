"""The sync data plane: push, pull, blobs, heads, tombstones, quota,
account scoping, and state that survives a restart."""
import base64
import hashlib
import json
import os
import unittest

from harness import Server, ServerCase, b64, enrol

ZERO_HEAD = "0" * 64


def blob(id_hex, base, data, nonce=None, **extra):
    return dict({"blob_id_hex": id_hex, "base_version": base, "content_nonce_hex": nonce or os.urandom(24).hex(),
                 "ciphertext_b64": b64(data)}, **extra)


def pull_all(srv, token, cursor=0, query=""):
    """Pulls pages until next_cursor stops moving, as the client does."""
    metas, head = [], None
    while True:
        page = srv.json("GET", "/sync/pull?cursor=%d%s" % (cursor, query), token=token)
        metas += page["metas"]
        head = page["head"]
        if page["next_cursor"] <= cursor:
            return metas, page["next_cursor"], head
        cursor = page["next_cursor"]


class DataPlane(ServerCase):
    server_args = ("--page-size", "2")

    def test_two_clients_see_each_others_pushes(self):
        _, _, a = enrol(self.srv)
        ids = [os.urandom(16).hex() for _ in range(3)]
        pushed = self.srv.json("POST", "/sync/push", {"blobs": [blob(i, 0, b"v1 " + i.encode()) for i in ids]},
                               token=a)
        self.assertEqual(pushed["head_id_hex"], "")
        versions = [r["version"] for r in pushed["results"]]
        self.assertEqual(len(set(versions)), 3)
        metas, cursor, head = pull_all(self.srv, a)
        self.assertEqual(sorted(m["uuid_hex"] for m in metas), sorted(ids))
        self.assertIsNone(head)
        # The last page repeats the cursor it was sent.
        self.assertEqual(self.srv.json("GET", "/sync/pull?cursor=%d" % cursor, token=a)["next_cursor"], cursor)
        # An update lists only what changed after the cursor.
        v = {r["blob_id_hex"]: r["version"] for r in pushed["results"]}
        up = self.srv.json("POST", "/sync/push", {"blobs": [blob(ids[1], v[ids[1]], b"v2")]}, token=a)
        changed, cursor2, _ = pull_all(self.srv, a, cursor)
        self.assertEqual([(m["uuid_hex"], m["version"]) for m in changed],
                         [(ids[1], up["results"][0]["version"])])
        self.assertGreater(up["results"][0]["version"], v[ids[1]])
        got = self.srv.json("GET", "/sync/blob?id=" + ids[1].upper(), token=a)
        self.assertEqual(base64.b64decode(got["ciphertext_b64"]), b"v2")
        batch = self.srv.json("POST", "/sync/blobs", {"blob_ids_hex": [ids[0], "ab" * 16]}, token=a)
        self.assertEqual([b["blob_id_hex"] for b in batch["blobs"]], [ids[0]])
        self.assertEqual(batch["omitted"], [{"blob_id_hex": "ab" * 16, "error_code": "not_found"}])
        self.assertEqual(self.srv.call("GET", "/sync/blob?id=" + "ab" * 16, token=a)[0], 404)

    def test_listing_fields_and_exact_bytes(self):
        _, _, t = enrol(self.srv)
        data = os.urandom(300)
        nonce = os.urandom(24).hex()
        i = os.urandom(16).hex()
        att = i + os.urandom(16).hex()
        self.srv.json("POST", "/sync/push", {"blobs": [blob(i, 0, data, nonce)]}, token=t)
        ref = os.urandom(16).hex()
        self.srv.json("POST", "/sync/push", {"blobs": [blob(ref, 0, b"", nonce, attachment_id_hex=att)]}, token=t)
        metas = {m["uuid_hex"]: m for m in pull_all(self.srv, t)[0]}
        self.assertEqual(metas[i]["content_nonce_hex"], nonce)
        self.assertEqual(metas[i]["size"], 300)
        self.assertNotIn("attachment_id_hex", metas[i])
        self.assertEqual(metas[ref]["attachment_id_hex"], att)
        got = self.srv.json("GET", "/sync/blob?id=" + i, token=t)["ciphertext_b64"]
        self.assertEqual(got, b64(data))

    def test_push_batches_are_atomic(self):
        _, _, t = enrol(self.srv)
        a, b = os.urandom(16).hex(), os.urandom(16).hex()
        v = self.srv.json("POST", "/sync/push", {"blobs": [blob(a, 0, b"a")]}, token=t)["results"][0]["version"]
        cursor = pull_all(self.srv, t)[1]
        status, _, body = self.srv.call("POST", "/sync/push", {"blobs": [blob(b, 0, b"b"), blob(a, v + 7, b"x")]},
                                        token=t)
        self.assertEqual(status, 409)
        self.assertNotEqual(json.loads(body)["error_code"], "head_stale")
        self.assertEqual(pull_all(self.srv, t, cursor)[0], [])
        # Blobs and a head go in together, or neither does.
        rec = os.urandom(64)
        status, _, body = self.srv.call("POST", "/sync/push", {
            "blobs": [blob(b, 0, b"b")], "new_head": {"prev_head_hash_hex": "11" * 32, "record_b64": b64(rec)}},
            token=t)
        self.assertEqual((status, json.loads(body)), (409, {"error_code": "head_stale"}))
        self.assertEqual(pull_all(self.srv, t, cursor)[0], [])
        ok = self.srv.json("POST", "/sync/push", {
            "blobs": [blob(b, 0, b"b")], "new_head": {"prev_head_hash_hex": ZERO_HEAD, "record_b64": b64(rec)}},
            token=t)
        self.assertEqual(ok["head_id_hex"], hashlib.sha256(rec).hexdigest())
        _, _, head = pull_all(self.srv, t)
        self.assertEqual(head, {"record_b64": b64(rec), "head_id_hex": ok["head_id_hex"]})
        # A head alone, following the current one.
        rec2 = os.urandom(40)
        ok2 = self.srv.json("POST", "/sync/push", {
            "blobs": [], "new_head": {"prev_head_hash_hex": ok["head_id_hex"], "record_b64": b64(rec2)}}, token=t)
        self.assertEqual(ok2, {"results": [], "head_id_hex": hashlib.sha256(rec2).hexdigest()})

    def test_refusals(self):
        acct, _, t = enrol(self.srv)
        for body in [b"{", {"blobs": [{"blob_id_hex": "00"}]},
                     {"blobs": [blob("00" * 16, 0, b"a", nonce="00" * 23)]},
                     {"blobs": [dict(blob("00" * 16, 0, b"a"), ciphertext_b64="QQ=")]},
                     {"blobs": [blob("00" * 16, 0, b"a"), blob("00" * 16, 0, b"b")]}]:
            self.assertEqual(self.srv.call("POST", "/sync/push", body, token=t)[0], 400, body)
        self.assertEqual(self.srv.call("GET", "/sync/pull?cursor=-1", token=t)[0], 400)
        self.assertEqual(self.srv.call("GET", "/sync/pull?cursor=999", token=t)[0], 410)
        self.assertEqual(self.srv.call("GET", "/sync/pull?cursor=0")[0], 401)
        self.assertEqual(self.srv.call("GET", "/sync/pull?cursor=0", token="ab" * 32)[0], 401)
        self.assertEqual(self.srv.call("POST", "/sync/blobs", {"blob_ids_hex": ["00" * 16] * 257}, token=t)[0], 413)
        self.srv.control("POST", "/account", {"account_hash_hex": acct, "quota_bytes": 10})
        status, _, body = self.srv.call("POST", "/sync/push", {"blobs": [blob("01" * 16, 0, b"x" * 11)]}, token=t)
        self.assertEqual((status, json.loads(body)["error_code"]), (507, "quota_exceeded"))
        self.srv.control("POST", "/account", {"account_hash_hex": acct, "quota_bytes": 1 << 40, "frozen": True})
        status, _, body = self.srv.call("POST", "/sync/push", {"blobs": [blob("01" * 16, 0, b"x")]}, token=t)
        self.assertEqual((status, json.loads(body)["error_code"]), (403, "frozen"))

    def test_tombstones_listed_then_reclaimed_after_the_horizon(self):
        _, _, t = enrol(self.srv)
        i = os.urandom(16).hex()
        v = self.srv.json("POST", "/sync/push", {"blobs": [blob(i, 0, b"note")]}, token=t)["results"][0]["version"]
        old_cursor = pull_all(self.srv, t)[1]
        self.srv.json("POST", "/sync/push", {"blobs": [blob(i, v, b"", tombstone=True)]}, token=t)
        self.srv.json("POST", "/sync/push", {"blobs": [blob(os.urandom(16).hex(), 0, b"other")]}, token=t)
        metas, new_cursor, _ = pull_all(self.srv, t, 0, "&reconcile=1")
        self.assertIn(i, [m["uuid_hex"] for m in metas])
        self.assertEqual(self.srv.json("GET", "/sync/blob?id=" + i, token=t)["ciphertext_b64"], "")
        self.srv.control("POST", "/clock", {"advance_s": 31 * 24 * 3600})
        status, _, body = self.srv.call("GET", "/sync/blob?id=" + i, token=t)
        self.assertEqual((status, json.loads(body)["error_code"]), (410, "blob_reclaimed"))
        batch = self.srv.json("POST", "/sync/blobs", {"blob_ids_hex": [i]}, token=t)
        self.assertEqual(batch["omitted"], [{"blob_id_hex": i, "error_code": "blob_reclaimed"}])
        self.assertNotIn(i, [m["uuid_hex"] for m in pull_all(self.srv, t)[0]])
        # A cursor from before the deletion can no longer be served; a later one can.
        status, _, body = self.srv.call("GET", "/sync/pull?cursor=%d" % old_cursor, token=t)
        self.assertEqual((status, json.loads(body)), (410, {"error_code": "cursor_expired"}))
        self.assertEqual(self.srv.call("GET", "/sync/pull?cursor=%d" % new_cursor, token=t)[0], 200)
        # The id may be used again from version 0.
        self.srv.json("POST", "/sync/push", {"blobs": [blob(i, 0, b"again")]}, token=t)

    def test_a_listing_after_a_reclaim_ends_on_a_cursor_the_next_pull_takes(self):
        _, _, t = enrol(self.srv)
        ids = [os.urandom(16).hex() for _ in range(5)]
        pushed = self.srv.json("POST", "/sync/push", {"blobs": [blob(i, 0, b"note " + i.encode()) for i in ids]},
                               token=t)
        v = {r["blob_id_hex"]: r["version"] for r in pushed["results"]}
        old_cursor = pull_all(self.srv, t)[1]
        # The two deletions are the newest changes; once reclaimed, the newest
        # change held lies below the reclaim floor.
        self.srv.json("POST", "/sync/push", {"blobs": [blob(i, v[i], b"", tombstone=True) for i in ids[3:]]},
                      token=t)
        counter = pull_all(self.srv, t, old_cursor)[1]
        self.srv.control("POST", "/clock", {"advance_s": 31 * 24 * 3600})
        self.assertEqual(self.srv.call("GET", "/sync/pull?cursor=%d" % old_cursor, token=t)[0], 410)
        metas, cursor, _ = pull_all(self.srv, t, 0, "&reconcile=1")
        self.assertEqual(sorted(m["uuid_hex"] for m in metas), sorted(ids[:3]))
        self.assertEqual(cursor, counter)
        self.assertEqual(self.srv.json("GET", "/sync/pull?cursor=%d" % cursor, token=t)["next_cursor"], counter)
        # With a later change above the floor, the pages of a reconciling
        # listing (two blobs a page) go on below it; a plain pull from the
        # first page's cursor has missed the deletions and is refused.
        later = os.urandom(16).hex()
        newest = self.srv.json("POST", "/sync/push", {"blobs": [blob(later, 0, b"later")]},
                               token=t)["results"][0]["version"]
        metas, cursor, _ = pull_all(self.srv, t, 0, "&reconcile=1")
        self.assertEqual(sorted(m["uuid_hex"] for m in metas), sorted(ids[:3] + [later]))
        self.assertEqual(cursor, newest)
        first_page = self.srv.json("GET", "/sync/pull?cursor=0", token=t)["next_cursor"]
        self.assertLess(first_page, counter)
        status, _, body = self.srv.call("GET", "/sync/pull?cursor=%d" % first_page, token=t)
        self.assertEqual((status, json.loads(body)), (410, {"error_code": "cursor_expired"}))
        # A cursor beyond the counter is refused, reconciling or not.
        self.assertEqual(self.srv.call("GET", "/sync/pull?cursor=%d&reconcile=1" % (newest + 1), token=t)[0], 410)

    def test_account_parameter_scopes_a_namespace(self):
        _, _, person = enrol(self.srv)
        _, _, stranger = enrol(self.srv)
        ns = os.urandom(16).hex()
        q = "?account=" + ns
        self.srv.json("POST", "/sync/push" + q, {"blobs": [blob("aa" * 16, 0, b"ns")]}, token=person)
        self.assertEqual([m["uuid_hex"] for m in pull_all(self.srv, person, 0, "&account=" + ns)[0]], ["aa" * 16])
        self.assertEqual(pull_all(self.srv, person)[0], [])
        self.assertEqual(self.srv.call("GET", "/sync/pull?cursor=0&account=" + ns, token=stranger)[0], 403)
        self.assertEqual(self.srv.call("GET", "/sync/pull?cursor=0&account=zz", token=person)[0], 400)
        status = self.srv.json("GET", "/account/status", token=person)
        self.assertEqual((status["person"], status["vault_count"]), (True, 1))


class Persistence(unittest.TestCase):
    def test_state_survives_a_restart(self):
        srv = Server()
        try:
            acct, device, t = enrol(srv, b"cred")
            i = os.urandom(16).hex()
            srv.json("POST", "/sync/push", {"blobs": [blob(i, 0, b"kept")]}, token=t)
            srv.call("PUT", "/vault.meta", b"ZUV8meta", token=t)
            att = "/attachments/" + os.urandom(32).hex()
            data = os.urandom(3000)
            srv.call("PUT", att + "?offset=0&total=3000", data[:1000], token=t)
            srv.call("PUT", att + "?offset=1000&total=3000", data[1000:2000], token=t)
            before = pull_all(srv, t)
            srv.restart()
            self.assertEqual(pull_all(srv, t), before)
            self.assertEqual(srv.call("GET", "/vault.meta?account=" + acct)[2], b"ZUV8meta")
            # A half-done upload resumes where it stopped.
            self.assertEqual(srv.call("HEAD", att, token=t)[1]["x-uploaded-length"], "2000")
            srv.call("PUT", att + "?offset=2000&total=3000", data[2000:], token=t)
            srv.restart()
            self.assertEqual(srv.call("GET", att, token=t)[2], data)
            # Rewritten blobs keep their last two versions, on disk too.
            v = before[0][0]["version"]
            for text in (b"second", b"third"):
                v = srv.json("POST", "/sync/push", {"blobs": [blob(i, v, text)]}, token=t)["results"][0]["version"]
            srv.restart()
            self.assertEqual(base64.b64decode(srv.json("GET", "/sync/blob?id=" + i, token=t)["ciphertext_b64"]),
                             b"third")
            srv.fault(method="GET", path="/sync/blob", serve={"older_version": True})
            self.assertEqual(base64.b64decode(srv.json("GET", "/sync/blob?id=" + i, token=t)["ciphertext_b64"]),
                             b"second")
            self.assertEqual(len([f for f in os.listdir(os.path.join(srv.data, "blobs")) if i in f]), 2)
            # Two clients share the one folder's state through the server.
            self.assertEqual(srv.json("GET", "/auth/devices", token=t)["devices"][0]["device_id_hex"], device)
        finally:
            srv.close()


if __name__ == "__main__":
    unittest.main()
