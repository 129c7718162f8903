"""Registration, SCRAM login with and without channel binding, devices and
account status."""
import base64
import hashlib
import hmac
import json
import os
import shutil
import subprocess
import time
import unittest

from harness import (GS2, Server, ServerCase, auth_message, b64, client_final, enrol, hx, login,
                     make_tls_dir, register, scram_keys, tls_context)


class ScramMaths(unittest.TestCase):
    def test_rfc7677_vector(self):
        # RFC 7677 section 3 (user "user", password "pencil", GS2 "n,,").
        salt = base64.b64decode("W22ZaJ0SNY7soEsUEjb6gQ==")
        client_key, stored, server_key = scram_keys(b"pencil", salt, 4096)
        am = (b"n=user,r=rOprNGfwEbeRWgbNEkqO,"
              b"r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096,"
              b"c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0")
        sig = hmac.new(stored, am, hashlib.sha256).digest()
        proof = bytes(a ^ b for a, b in zip(client_key, sig))
        self.assertEqual(b64(proof), "dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=")
        self.assertEqual(b64(hmac.new(server_key, am, hashlib.sha256).digest()),
                         "6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=")

    def test_auth_message_form(self):
        # The client's form: GS2 header always p=tls-exporter,, and no escaping.
        am = auth_message("dev:000102030405060708090a0b0c0d0e0f", "ab", "abcd", b"\x01\x02", 0)
        self.assertEqual(am, b"n=dev:000102030405060708090a0b0c0d0e0f,r=ab,r=abcd,s=AQI=,i=0,"
                             b"c=cD10bHMtZXhwb3J0ZXIsLA==,r=abcd")


class Enrolment(ServerCase):
    def test_register_twice_is_409_and_keeps_the_first_verifier(self):
        acct = os.urandom(16).hex()
        register(self.srv, acct, b"one")
        register(self.srv, acct, b"two", expect=409)
        login(self.srv, acct, b"one", os.urandom(16).hex())
        login(self.srv, acct, b"two", os.urandom(16).hex(), expect=401)

    def test_register_refuses_malformed_bodies(self):
        good = {"account_hash_hex": "00" * 16, "username": "00" * 16, "salt_hex": "00" * 16,
                "iterations": 4096, "stored_key_hex": "00" * 32, "server_key_hex": "00" * 32}
        for key, value in [("account_hash_hex", "00" * 15), ("salt_hex", "0"), ("stored_key_hex", "zz" * 32),
                           ("iterations", -1), ("iterations", "4096")]:
            body = dict(good, **{key: value})
            self.assertEqual(self.srv.call("POST", "/auth/register", body)[0], 400, (key, value))
        self.assertEqual(self.srv.call("POST", "/auth/register", b"{not json")[0], 400)

    def test_first_device_approved_later_pending_until_approved(self):
        cred = os.urandom(32)
        acct, first, token = enrol(self.srv, cred)
        second = os.urandom(16).hex()
        pending = login(self.srv, acct, cred, second)
        self.assertFalse(pending["approved"])
        self.assertNotIn("token_hex", pending)
        devices = self.srv.json("GET", "/auth/devices", token=token)["devices"]
        self.assertEqual({d["device_id_hex"]: (d["approved"], d["retired"], d["is_current"]) for d in devices},
                         {first: (True, False, True), second: (False, False, False)})
        self.srv.json("POST", "/auth/devices/approve", {"device_id_hex": second}, token=token)
        self.assertTrue(login(self.srv, acct, cred, second)["approved"])
        self.assertEqual(self.srv.call("POST", "/auth/devices/approve", {"device_id_hex": "ab" * 16},
                                       token=token)[0], 404)

    def test_revoked_device_gets_device_revoked(self):
        cred = os.urandom(32)
        acct, first, token = enrol(self.srv, cred)
        self.srv.control("POST", "/account", {"account_hash_hex": acct, "auto_approve": True})
        second = os.urandom(16).hex()
        token2 = login(self.srv, acct, cred, second)["token_hex"]
        self.srv.json("POST", "/auth/devices/revoke", {"device_id_hex": second}, token=token)
        for method, path in [("GET", "/sync/pull?cursor=0"), ("HEAD", "/attachments/" + "00" * 32),
                             ("GET", "/auth/devices")]:
            status, headers, body = self.srv.call(method, path, token=token2)
            self.assertEqual(status, 401, path)
            self.assertEqual(headers.get("x-error-code"), "device_revoked", path)
            if method != "HEAD":
                self.assertEqual(json.loads(body), {"error_code": "device_revoked"})
        login(self.srv, acct, cred, second, expect=401)
        self.assertEqual(self.srv.call("GET", "/sync/pull?cursor=0", token=token)[0], 200)

    def test_wrong_credential_unknown_account_and_replayed_handshake(self):
        acct, _, _ = enrol(self.srv, b"right")
        login(self.srv, acct, b"wrong", os.urandom(16).hex(), expect=401)
        self.assertEqual(self.srv.call("POST", "/auth/scram/init", {
            "account_hash_hex": "ff" * 16, "username": "ff" * 16, "client_nonce": "aa"})[0], 401)
        nonce = "00" * 16
        init = self.srv.json("POST", "/auth/scram/init",
                             {"account_hash_hex": acct, "username": acct, "client_nonce": nonce})
        final, _ = client_final(b"right", bytes.fromhex(init["salt_hex"]), init["iterations"], acct, nonce,
                                init["combined_nonce"])
        body = {"handshake_id": init["handshake_id"], "client_final": final,
                "device_id_hex": "11" * 16, "path": "recovery"}
        self.assertEqual(self.srv.call("POST", "/auth/scram/final", body)[0], 200)
        self.assertEqual(self.srv.call("POST", "/auth/scram/final", body)[0], 401)

    def test_binding_data_on_plain_http_is_refused(self):
        acct, _, _ = enrol(self.srv, b"c")
        nonce = "ab" * 16
        init = self.srv.json("POST", "/auth/scram/init",
                             {"account_hash_hex": acct, "username": acct, "client_nonce": nonce})
        final, _ = client_final(b"c", bytes.fromhex(init["salt_hex"]), init["iterations"], acct, nonce,
                                init["combined_nonce"], binding=b"\x00" * 32)
        status, _, body = self.srv.call("POST", "/auth/scram/final", {
            "handshake_id": init["handshake_id"], "client_final": final, "device_id_hex": "22" * 16,
            "path": "password"})
        self.assertEqual((status, json.loads(body)["error_code"]), (401, "channel_binding_mismatch"))

    def test_limits_and_frozen(self):
        cred = os.urandom(32)
        acct, _, token = enrol(self.srv, cred)
        self.srv.control("POST", "/account", {"account_hash_hex": acct, "max_devices": 1})
        login(self.srv, acct, cred, os.urandom(16).hex(), expect=403)
        self.srv.control("POST", "/account", {"account_hash_hex": acct, "max_devices": 16, "frozen": True})
        login(self.srv, acct, cred, os.urandom(16).hex(), expect=403)
        status = self.srv.json("GET", "/account/status", token=token)
        self.assertEqual(status, {"stored_bytes": 0, "device_count": 1, "frozen": True, "quota_bytes": 1 << 40,
                                  "max_devices": 16, "person": False, "vault_count": 0})

    def test_verifier_replacement_and_device_credential(self):
        acct, device, token = enrol(self.srv, b"old")
        salt = os.urandom(16)
        _, stored, server_key = scram_keys(b"new", salt, 4096)
        body = {"iterations": 4096, "salt_hex": hx(salt), "server_key_hex": hx(server_key),
                "stored_key_hex": hx(stored), "username": device}
        # Only the account's own user name is replaced.
        self.assertEqual(self.srv.call("POST", "/auth/verifier", body, token=token)[0], 400)
        login(self.srv, acct, b"old", device)
        self.srv.json("POST", "/auth/verifier", dict(body, username=acct), token=token)
        login(self.srv, acct, b"old", device, expect=401)
        login(self.srv, acct, b"new", device)
        # A device credential "dev:<id>" installed with the account's token.
        dev = os.urandom(16).hex()
        body = {"device_id_hex": dev, "iterations": 4096, "salt_hex": hx(salt),
                "server_key_hex": hx(server_key), "stored_key_hex": hx(stored), "username": "dev:" + dev}
        self.srv.json("POST", "/auth/devices/credential", body, token=token)
        self.assertEqual(self.srv.call("POST", "/auth/devices/credential", body, token=token)[0], 409)
        reply = login(self.srv, acct, b"new", dev, user="dev:" + dev)
        self.assertTrue(reply["approved"])
        self.assertTrue(self.srv.json("GET", "/account/status", token=reply["token_hex"])["person"])

    def test_forced_enrolment_codes(self):
        for code in ["frozen", "device_limit", "pending_approval", "invite_code_required", "invite_code_invalid"]:
            self.srv.fault(method="POST", path="/auth/scram/final", status=403, error_code=code)
            acct = os.urandom(16).hex()
            register(self.srv, acct, b"x")
            login(self.srv, acct, b"x", os.urandom(16).hex(), expect=403)


class InviteCodes(ServerCase):
    server_args = ("--invite-code", "letmein")

    def test_new_accounts_need_the_code(self):
        for invite, status, code in [(None, 403, "invite_code_required"), ("nope", 403, "invite_code_invalid")]:
            acct = os.urandom(16).hex()
            salt = os.urandom(16)
            _, stored, server_key = scram_keys(b"x", salt, 4096)
            body = {"account_hash_hex": acct, "username": acct, "salt_hex": hx(salt), "iterations": 4096,
                    "stored_key_hex": hx(stored), "server_key_hex": hx(server_key)}
            if invite:
                body["invite_code"] = invite
            s, _, out = self.srv.call("POST", "/auth/register", body)
            self.assertEqual((s, json.loads(out)["error_code"]), (status, code))
        register(self.srv, os.urandom(16).hex(), b"x", invite="letmein")


class ChannelBinding(unittest.TestCase):
    """SCRAM over TLS: the final request carries the exporter of its own
    connection, taken with openssl s_client (Python cannot export it)."""

    @classmethod
    def setUpClass(cls):
        cls.tls = make_tls_dir()
        cls.srv = Server(tls_dir=cls.tls)

    @classmethod
    def tearDownClass(cls):
        cls.srv.close()
        shutil.rmtree(cls.tls, ignore_errors=True)

    def final_over_s_client(self, acct, cred, init, nonce, version, tamper=False, binding_expected=True):
        p = subprocess.Popen(
            ["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.srv.tls_port, "-CAfile",
             os.path.join(self.tls, "ca.pem"), "-keymatexport", "EXPORTER-Channel-Binding",
             "-keymatexportlen", "32", "-nocommands", "-ign_eof", version],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        exporter = None
        while exporter is None:
            line = p.stdout.readline()
            self.assertTrue(line, "s_client ended before the keying material")
            if b"Keying material:" in line:
                exporter = bytes.fromhex(line.split(b":", 1)[1].strip().decode())
        binding = exporter if binding_expected else b""
        if tamper:
            binding = bytes([binding[0] ^ 1]) + binding[1:]
        final, expected = client_final(cred, bytes.fromhex(init["salt_hex"]), init["iterations"], acct, nonce,
                                       init["combined_nonce"], binding)
        body = json.dumps({"handshake_id": init["handshake_id"], "client_final": final,
                           "device_id_hex": "33" * 16, "path": "password"}).encode()
        req = (b"POST /auth/scram/final HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
               b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body)) + body
        out, _ = p.communicate(req, timeout=30)
        head, _, payload = out[out.index(b"HTTP/1.1"):].partition(b"\r\n\r\n")
        length = int(head.lower().split(b"content-length:")[1].split(b"\r\n")[0])
        return int(head.split()[1]), json.loads(payload[:length]), expected

    def test_exporter_binding_checked(self):
        ctx = tls_context(self.tls)
        for version in ["-tls1_3", "-tls1_2"]:
            for tamper in [False, True]:
                acct, _, _ = enrol(self.srv, b"tls")
                nonce = os.urandom(16).hex()
                init = self.srv.json("POST", "/auth/scram/init",
                                     {"account_hash_hex": acct, "username": acct, "client_nonce": nonce},
                                     tls=True, ctx=ctx)
                self.assertEqual(init["cbind"], "tls-exporter")
                status, reply, expected = self.final_over_s_client(acct, b"tls", init, nonce, version, tamper)
                if tamper:
                    self.assertEqual((status, reply["error_code"]), (401, "channel_binding_mismatch"))
                else:
                    self.assertEqual(status, 200, reply)
                    self.assertEqual(base64.b64decode(reply["server_signature_b64"]), expected)

    def test_keep_alive_over_tls(self):
        _, _, t = enrol(self.srv)
        since = self.srv.last_seq()
        c = self.srv.connect(tls=True, ctx=tls_context(self.tls))
        for _ in range(2):
            self.assertEqual(self.srv.call("GET", "/sync/pull?cursor=0", token=t, conn=c)[0], 200)
        c.close()
        # The server logs a request after it has answered it, so the second
        # entry may land a moment after the reply came back.
        deadline = time.monotonic() + 10
        while True:
            pulls = [r for r in self.srv.requests(since) if r["path"] == "/sync/pull"]
            if len(pulls) >= 2 or time.monotonic() > deadline:
                break
            time.sleep(0.02)
        self.assertEqual([(r["tls"], r["conn"]) for r in pulls], [(True, pulls[0]["conn"])] * 2)

    def test_cbind_omitted_by_fault(self):
        ctx = tls_context(self.tls)
        self.srv.fault(method="POST", path="/auth/scram/init", conn="tls", cbind="omit")
        acct, _, _ = enrol(self.srv, b"tls")
        nonce = os.urandom(16).hex()
        init = self.srv.json("POST", "/auth/scram/init",
                             {"account_hash_hex": acct, "username": acct, "client_nonce": nonce}, tls=True, ctx=ctx)
        self.assertNotIn("cbind", init)
        status, reply, expected = self.final_over_s_client(acct, b"tls", init, nonce, "-tls1_3",
                                                           binding_expected=False)
        self.assertEqual(status, 200, reply)
        self.assertEqual(base64.b64decode(reply["server_signature_b64"]), expected)


if __name__ == "__main__":
    unittest.main()
