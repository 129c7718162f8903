"""Framing, keep-alive, caps, loopback-only binding, the request and
connection log, and the server's own end with its parent."""
import json
import os
import socket
import subprocess
import time
import unittest

from harness import SERVER, Server, ServerCase, enrol, raw_exchange, wait_for


def listening_addresses(pid, port):
    """The local addresses at which a process listens on one TCP port, as the
    kernel writes them in /proc/net/tcp and tcp6."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    found = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            cols = row.split()
            address, hex_port = cols[1].split(":")
            if cols[3] == "0A" and cols[9] in inodes and int(hex_port, 16) == port:
                found.add(address)
    return found


def kernel_address(host):
    """An address as /proc/net/tcp writes it: each 32-bit word in host order."""
    raw = socket.inet_pton(socket.AF_INET6 if ":" in host else socket.AF_INET, host)
    return "".join(raw[i:i + 4][::-1].hex().upper() for i in range(0, len(raw), 4))


class Framing(ServerCase):
    server_args = ("--max-body", "100000")

    def test_keep_alive_reuses_one_connection_and_the_log_shows_it(self):
        since = self.srv.last_seq()
        _, _, t = enrol(self.srv)
        c = self.srv.connect()
        for _ in range(3):
            self.assertEqual(self.srv.call("GET", "/sync/pull?cursor=0", token=t, conn=c)[0], 200)
        c.close()
        # The server logs a request once it has answered it: the last entry
        # may come a moment after its answer.
        def logged_pulls():
            pulls = [r for r in self.srv.requests(since) if r["path"] == "/sync/pull"]
            return pulls if len(pulls) >= 3 else None
        pulls = wait_for(logged_pulls, what="three logged pulls")
        self.assertEqual(len(pulls), 3)
        self.assertEqual(len({r["conn"] for r in pulls}), 1)
        self.assertEqual({(r["method"], r["status"], r["outcome"], r["req_bytes"]) for r in pulls},
                         {("GET", 200, "answered", 0)})
        self.assertEqual(pulls[0]["resp_bytes"], len(b'{"head":null,"metas":[],"next_cursor":0}'))
        log = self.srv.control("GET", "/log")
        conn = next(x for x in log["connections"] if x["conn"] == pulls[0]["conn"])
        self.assertEqual((conn["requests"], conn["tls"]), (3, False))

    def test_raw_framing_rules(self):
        host, port = self.srv.host, self.srv.port
        # Pipelined requests, one with LF-only lines, each answered in order.
        out = raw_exchange(host, port, b"GET /nowhere HTTP/1.1\r\nContent-Length: 0\r\n\r\n"
                                       b"GET /other HTTP/1.1\nContent-Length: 0\n\n"
                                       b"GET /last HTTP/1.1\r\nConnection: close\r\n\r\n")
        self.assertEqual(out.count(b"HTTP/1.1 404 Not Found\r\n"), 3)
        self.assertTrue(out.endswith(b'{"error_code":"not_found"}'))
        # HEAD answers carry Content-Length 0 and no body.
        out = raw_exchange(host, port, b"HEAD /attachments/" + b"0" * 64 +
                           b" HTTP/1.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        self.assertIn(b"Content-Length: 0\r\n", out)
        self.assertTrue(out.endswith(b"\r\n\r\n"), out)
        cases = [
            (b"GARBAGE\r\n\r\n", b"HTTP/1.1 400"),
            (b"GET /x HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", b"HTTP/1.1 400"),
            (b"GET /x HTTP/1.1\r\nContent-Length: -1\r\n\r\n", b"HTTP/1.1 400"),
            (b"POST /sync/push HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", b"HTTP/1.1 501"),
            (b"POST /sync/push HTTP/1.1\r\nContent-Length: 100001\r\n\r\n", b"HTTP/1.1 413"),
            (b"GET /x HTTP/1.1\r\nX-Long: " + b"a" * 70000 + b"\r\n\r\n", b"HTTP/1.1 431"),
        ]
        for request, answer in cases:
            out = raw_exchange(host, port, request)
            self.assertTrue(out.startswith(answer), (request[:40], out[:60]))
            self.assertIn(b"Connection: close", out)

    def test_a_connection_without_requests_is_logged(self):
        before = {c["conn"] for c in self.srv.control("GET", "/log")["connections"]}
        s = socket.create_connection((self.srv.host, self.srv.port))
        opened = wait_for(lambda: [c for c in self.srv.control("GET", "/log")["connections"]
                                   if c["conn"] not in before], what="the connection in the log")
        self.assertEqual((opened[0]["requests"], opened[0]["open"]), (0, True))
        s.close()
        wait_for(lambda: not next(c for c in self.srv.control("GET", "/log")["connections"]
                                  if c["conn"] == opened[0]["conn"])["open"], what="the close in the log")


class Binding(unittest.TestCase):
    def test_only_loopback_addresses_are_accepted(self):
        for host in ["0.0.0.0", "192.168.1.1", "::", "localhost", "127.0.0.3"]:
            p = subprocess.run([SERVER, "--host", host, "--port", "0"], capture_output=True, timeout=10)
            self.assertEqual(p.returncode, 2, host)
            self.assertIn(b"refusing to bind", p.stderr)

    def test_other_loopback_addresses(self):
        hosts = ["127.0.0.2"]
        with socket.socket(socket.AF_INET6) as probe:
            try:
                probe.bind(("::1", 0))
                hosts.append("::1")
            except OSError:
                pass
        for host in hosts:
            srv = Server("--host", host)
            try:
                self.assertEqual(srv.host, host)
                self.assertEqual(srv.call("GET", "/sync/pull")[0], 401)
                # Bound to that address alone, not to every loopback one. Read
                # from the kernel's table, since another program of a busy
                # machine may listen on the same port number at 127.0.0.1.
                self.assertEqual(listening_addresses(srv.proc.pid, srv.port), {kernel_address(host)})
            finally:
                srv.close()


class Lifetime(unittest.TestCase):
    def test_ends_with_stdin_and_with_the_parent_pid(self):
        srv = Server()
        srv.proc.stdin.close()
        self.assertEqual(srv.proc.wait(10), 0)
        srv.close()
        parent = subprocess.Popen(["sleep", "600"])
        p = subprocess.Popen([SERVER, "--parent-pid", str(parent.pid)], stdout=subprocess.PIPE)
        json.loads(p.stdout.readline())
        parent.kill()
        parent.wait()
        self.assertEqual(p.wait(10), 0)
        p.stdout.close()


if __name__ == "__main__":
    unittest.main()
