"""Starts zuvo_test_server as a real process and talks to it over raw HTTP,
with its own SCRAM maths (hashlib/hmac), so the server is checked
independently of the application's client."""
import base64
import hashlib
import hmac
import http.client
import json
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

SERVER = os.environ.get("ZTS_SERVER", "zuvo_test_server")
GS2 = b"p=tls-exporter,,"


def hx(b):
    return b.hex()


def b64(b):
    return base64.b64encode(b).decode()


class Server:
    """One server process with its data folder; stop() closes its stdin,
    which ends it."""

    def __init__(self, *args, data=None, tls_dir=None):
        self.own_data = data is None
        self.data = data or tempfile.mkdtemp(prefix="zts-")
        self.args = list(args)
        self.tls_dir = tls_dir
        self.start()

    def start(self):
        cmd = [SERVER, "--exit-on-stdin-eof", "--data", self.data] + self.args
        if self.tls_dir:
            cmd += ["--tls-port", "0", "--tls-cert", os.path.join(self.tls_dir, "server.pem"),
                    "--tls-key", os.path.join(self.tls_dir, "server.key")]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("server did not start: exit %s" % self.proc.wait())
        info = json.loads(line)
        self.host = info["host"]
        self.port = info["port"]
        self.tls_port = info.get("tls_port")
        self.control_port = info["control_port"]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(10)
        self.proc.stdout.close()

    def restart(self):
        self.stop()
        self.start()

    def close(self):
        self.stop()
        if self.own_data:
            shutil.rmtree(self.data, ignore_errors=True)

    # ---- control port ----
    def control(self, method, path, body=None):
        c = http.client.HTTPConnection("127.0.0.1" if self.host != "::1" else "::1", self.control_port, timeout=30)
        data = json.dumps(body).encode() if body is not None else b""
        c.request(method, path, body=data, headers={"Content-Length": str(len(data))})
        r = c.getresponse()
        out = json.loads(r.read() or b"{}")
        c.close()
        if r.status != 200:
            raise AssertionError("control %s %s -> %d %s" % (method, path, r.status, out))
        return out

    def fault(self, **rule):
        return self.control("POST", "/faults", rule)["id"]

    def requests(self, since=0):
        return self.control("GET", "/log?since=%d" % since)["requests"]

    def last_seq(self):
        return self.control("GET", "/log")["last_seq"]

    # ---- data port ----
    def connect(self, tls=False, ctx=None, timeout=30):
        if tls:
            return http.client.HTTPSConnection(self.host, self.tls_port, context=ctx, timeout=timeout)
        return http.client.HTTPConnection(self.host, self.port, timeout=timeout)

    def call(self, method, path, body=None, token=None, headers=None, conn=None, tls=False, ctx=None):
        """One request; body may be bytes or a JSON value. Returns
        (status, headers with lowercase names, body bytes)."""
        own = conn is None
        c = conn or self.connect(tls, ctx)
        if body is None:
            data = b""
        elif isinstance(body, (bytes, bytearray)):
            data = bytes(body)
        else:
            data = json.dumps(body, separators=(",", ":")).encode()
        h = {"Content-Length": str(len(data))}
        if data and not isinstance(body, (bytes, bytearray)):
            h["Content-Type"] = "application/json"
        if token:
            h["Authorization"] = "Bearer " + token
        h.update(headers or {})
        c.request(method, path, body=data, headers=h)
        r = c.getresponse()
        out = r.read()
        hdrs = {k.lower(): v for k, v in r.getheaders()}
        if own:
            c.close()
        return r.status, hdrs, out

    def json(self, method, path, body=None, token=None, expect=200, **kw):
        status, _, out = self.call(method, path, body, token, **kw)
        if status != expect:
            raise AssertionError("%s %s -> %d (wanted %d): %r" % (method, path, status, expect, out[:300]))
        return json.loads(out) if out else None


# ---- SCRAM, RFC 5802 / 7677 with SHA-256 ----

def scram_keys(credential, salt, iterations):
    salted = hashlib.pbkdf2_hmac("sha256", credential, salt, max(iterations, 1))
    client_key = hmac.new(salted, b"Client Key", hashlib.sha256).digest()
    server_key = hmac.new(salted, b"Server Key", hashlib.sha256).digest()
    return client_key, hashlib.sha256(client_key).digest(), server_key


def auth_message(user, client_nonce, combined, salt, iterations, binding=b""):
    return ("n=%s,r=%s,r=%s,s=%s,i=%d,c=%s,r=%s" % (
        user, client_nonce, combined, b64(salt), iterations, b64(GS2 + binding), combined)).encode()


def client_final(credential, salt, iterations, user, client_nonce, combined, binding=b""):
    client_key, stored, server_key = scram_keys(credential, salt, iterations)
    am = auth_message(user, client_nonce, combined, salt, iterations, binding)
    sig = hmac.new(stored, am, hashlib.sha256).digest()
    proof = bytes(a ^ b for a, b in zip(client_key, sig))
    expected = hmac.new(server_key, am, hashlib.sha256).digest()
    return "c=%s,r=%s,p=%s" % (b64(GS2 + binding), combined, b64(proof)), expected


def register(srv, account, credential, user=None, invite=None, expect=200):
    salt = os.urandom(16)
    _, stored, server_key = scram_keys(credential, salt, 4096)
    body = {"account_hash_hex": account, "username": user or account, "salt_hex": hx(salt),
            "iterations": 4096, "stored_key_hex": hx(stored), "server_key_hex": hx(server_key)}
    if invite:
        body["invite_code"] = invite
    return srv.json("POST", "/auth/register", body, expect=expect)


def login(srv, account, credential, device, user=None, expect=200):
    """A plain-HTTP login; returns the final reply after checking the
    server signature."""
    user = user or account
    nonce = os.urandom(16).hex()
    init = srv.json("POST", "/auth/scram/init",
                    {"account_hash_hex": account, "username": user, "client_nonce": nonce})
    assert "cbind" not in init, init
    final, expected = client_final(credential, bytes.fromhex(init["salt_hex"]), init["iterations"],
                                   user, nonce, init["combined_nonce"])
    reply = srv.json("POST", "/auth/scram/final",
                     {"handshake_id": init["handshake_id"], "client_final": final,
                      "device_id_hex": device, "path": "password"}, expect=expect)
    if expect == 200:
        assert base64.b64decode(reply["server_signature_b64"]) == expected, "server signature"
    return reply


def enrol(srv, credential=None, account=None, device=None):
    """Registers an account and signs in its first device; returns
    (account, device, token)."""
    account = account or os.urandom(16).hex()
    device = device or os.urandom(16).hex()
    credential = credential or os.urandom(32)
    register(srv, account, credential)
    reply = login(srv, account, credential, device)
    assert reply["approved"], reply
    return account, device, reply["token_hex"]


def make_tls_dir():
    """A test CA and a server certificate for 127.0.0.1, ::1 and localhost,
    made with openssl now."""
    d = tempfile.mkdtemp(prefix="zts-ca-")
    run = lambda *a: subprocess.run(a, cwd=d, check=True, capture_output=True)
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=zuvo test CA")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    with open(os.path.join(d, "ext.cnf"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,IP:::1,IP:127.0.0.2,DNS:localhost\n")
    run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf")
    return d


def tls_context(tls_dir):
    ctx = ssl.create_default_context(cafile=os.path.join(tls_dir, "ca.pem"))
    return ctx


def raw_exchange(host, port, data, timeout=10, read_until_close=True):
    """Sends bytes on a fresh socket and returns everything read until the
    server closes (or the time-out)."""
    s = socket.create_connection((host, port), timeout=timeout)
    s.sendall(data)
    out = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            out += chunk
            if not read_until_close:
                break
    except socket.timeout:
        pass
    s.close()
    return out


def wait_for(predicate, timeout=20.0, what="condition"):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


class ServerCase(unittest.TestCase):
    """A fresh server for each test class."""
    server_args = ()

    @classmethod
    def setUpClass(cls):
        cls.srv = Server(*cls.server_args)

    @classmethod
    def tearDownClass(cls):
        cls.srv.close()

    def setUp(self):
        self.srv.control("DELETE", "/faults")
