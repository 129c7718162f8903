"""scripts/check-release on planted files, and this test build's switches.

ZUVO_CHECK_RELEASE names the check, ZUVO_BIN_DIR this build's programs.
"""

import ctypes
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

CHECK = os.environ["ZUVO_CHECK_RELEASE"]
BIN = os.environ["ZUVO_BIN_DIR"]

# A real program to plant names into: its own bytes hold none.
CLEAN = shutil.which("true") or "/bin/true"


def check(*paths):
    return subprocess.run([sys.executable, CHECK, *paths], capture_output=True, text=True)


def _told_when_the_test_ends():
    # In the child, before it runs `timeout`: this test's process ending,
    # however it ends, sends the watchdog SIGTERM, which it passes on.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def _group_gone(pgid, within):
    until = time.monotonic() + within
    while True:
        try:
            os.killpg(pgid, 0)
        except ProcessLookupError:
            return True
        if time.monotonic() >= until:
            return False
        time.sleep(0.05)


def run_window(argv, timeout, **kwargs):
    """Runs argv (xvfb-run and everything it starts) as one process group in
    a session of its own, and ends the whole group however the run ends:
    xvfb-run killed alone leaves its Xvfb running. `timeout` leads the group
    as its watchdog, for when this process is killed itself."""
    p = subprocess.Popen(["timeout", "-k", "10", str(timeout + 30), *argv], start_new_session=True,
                         preexec_fn=_told_when_the_test_ends, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True, **kwargs)
    try:
        out, err = p.communicate(timeout=timeout)
        return subprocess.CompletedProcess(argv, p.returncode, out, err)
    except subprocess.TimeoutExpired:
        # As a terminal ends its jobs: the program saves, Xvfb frees its display.
        os.killpg(p.pid, signal.SIGTERM)
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            pass
        raise
    finally:
        # Members end on their own after xvfb-run (it tells its Xvfb to go but
        # does not wait); what is left then is killed.
        if not _group_gone(p.pid, 10):
            os.killpg(p.pid, signal.SIGKILL)
        p.kill()
        p.wait()


class PlantedNames(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="check-release-")
        with open(CLEAN, "rb") as f:
            self.base = f.read()

    def tearDown(self):
        shutil.rmtree(self.dir)

    def planted(self, name, data):
        path = os.path.join(self.dir, name)
        half = len(self.base) // 2
        with open(path, "wb") as f:
            f.write(self.base[:half] + b"\0" + data + b"\0" + self.base[half:])
        return path

    def test_a_clean_program_passes(self):
        r = check(CLEAN)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_every_kind_of_planted_name_is_found(self):
        cases = [
            ("an environment switch", b"ZUVO_TEST_TRUST_ANCHOR", "ZUVO_TEST_TRUST_ANCHOR"),
            ("a smoke switch", b"ZUVO_SMOKE_PROBE_SCRIPT", "ZUVO_SMOKE_PROBE_SCRIPT"),
            ("a new switch of the family", b"ZUVO_TEST_SOMETHING_LATER", "ZUVO_TEST_SOMETHING_LATER"),
            ("the manual clock's symbol", b"_ZN4zuvo7desktop11ManualClock7advanceEmm", "ManualClock"),
            ("a kill point's symbol", b"_ZN4zuvo15test_kill_pointESt17basic_string_viewIcSt11char_traitsIcEE",
             "test_kill_point"),
            ("a driver route", b"_ZN4zuvo7desktop13ai_test_routeERNS0_3AppERKN8nlohmann10basic_jsonE", "ai_test_route"),
            ("the screenshot handler", b"zuvoShot", "zuvoShot"),
            ("the key handler", b"zuvoKeys", "zuvoKeys"),
            ("the test download host", b"models.zuvo.test", "models.zuvo.test"),
        ]
        for what, data, shown in cases:
            with self.subTest(what):
                path = self.planted("planted", data)
                r = check(CLEAN, path)
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn(path + ": holds", r.stdout)
                self.assertIn(shown, r.stdout)
                self.assertNotIn(CLEAN + ":", r.stdout, "the clean program is not blamed")

    def test_names_that_only_look_alike_pass(self):
        for data in [b"ZUVO_LOG", b"ZUVO_MCP_CONNECTION", b"ZUVO_KEYRING_PASSWORD", b"zuvo_test_server"]:
            with self.subTest(data.decode()):
                r = check(self.planted("alike", data))
                self.assertEqual(r.returncode, 0, r.stdout)

    def test_a_missing_program_is_no_pass(self):
        r = check(os.path.join(self.dir, "absent"))
        self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
        self.assertEqual(check().returncode, 2, "no program is no pass either")


class TestBuildSwitches(unittest.TestCase):
    """The test build still carries and honours its switches."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="test-switches-")
        run = os.path.join(self.root, "run")
        os.mkdir(run, 0o700)
        self.env = dict(os.environ, HOME=self.root, XDG_DATA_HOME=os.path.join(self.root, "data"),
                        XDG_STATE_HOME=os.path.join(self.root, "state"), XDG_RUNTIME_DIR=run)
        for name in list(self.env):
            if name.startswith(("ZUVO_TEST_", "ZUVO_SMOKE_")):
                del self.env[name]

    def tearDown(self):
        shutil.rmtree(self.root)

    def program(self, name):
        path = os.path.join(BIN, name)
        if not os.path.isfile(path):
            self.skipTest(f"{name} was not built")
        return path

    def test_the_programs_hold_their_switches(self):
        for name, switch in [("zuvo_desktop", "ZUVO_SMOKE_PROBE"), ("zuvo_desktop", "ZUVO_TEST_TRUST_ANCHOR"),
                             ("zuvo_mcp", "ZUVO_TEST_DOOR_TIMEOUT_MS")]:
            with self.subTest(name=name, switch=switch):
                r = check(self.program(name))
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn(switch, r.stdout)

    def test_the_test_clock_moves_only_when_told(self):
        driver = self.program("zuvo_headless")
        line = json.dumps({"driver": "advance", "ms": 250}) + "\n"
        for clock, answer in [("manual", {"ok": 1250}), (None, {"error": "unknown driver action or window"})]:
            with self.subTest(clock=clock):
                env = dict(self.env)
                if clock:
                    env["ZUVO_TEST_CLOCK"] = clock
                r = subprocess.run([driver], input=line, capture_output=True, text=True, env=env, timeout=120)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(json.loads(r.stdout.splitlines()[0]), answer, r.stdout)

    def test_the_window_runs_the_smoke_probe(self):
        desktop = self.program("zuvo_desktop")
        for tool in ("xvfb-run", "dbus-run-session"):
            if not shutil.which(tool):
                self.skipTest(f"{tool} missing")
        script = os.path.join(self.root, "probe.js")
        with open(script, "w") as f:
            f.write("return JSON.stringify({honoured: document.title.length > 0});\n")
        probe = os.path.join(self.root, "probe.json")
        # As every test window: painted on the CPU, not through Xvfb's software GL.
        env = dict(self.env, ZUVO_SMOKE_PROBE=probe, ZUVO_SMOKE_PROBE_SCRIPT=script, WEBKIT_SKIA_ENABLE_CPU_RENDERING="1")
        r = run_window(["xvfb-run", "-a", "-f", os.path.join(self.root, "Xauthority"), "-s", "-screen 0 1280x800x24",
                        "dbus-run-session", "--", desktop], timeout=240, env=env, cwd=self.root)
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        with open(probe) as f:
            self.assertTrue(json.load(f).get("honoured"), "the probe's own script answered")


if __name__ == "__main__":
    unittest.main()
