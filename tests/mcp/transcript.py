#!/usr/bin/env python3
"""Byte-for-byte transcripts of zuvo_mcp sessions.

    transcript.py <zuvo_mcp> <stub door> <golden tools/list result>

Each case feeds the program whole lines on standard input and compares
every byte it writes and its exit status. The door cases run the stub door
on the CLI socket of a private runtime folder. Expected replies are written
out here by hand, not by the program's own encoder.
"""
import json
import os
import subprocess
import sys
import tempfile

MCP, STUB, GOLDEN = sys.argv[1], sys.argv[2], sys.argv[3]
VERSION = "2026.12.9-nightly.t2153.g5f778dc"
TOOLS = open(GOLDEN, "rb").read().rstrip(b"\n").decode("utf-8")

failures = []


def jstr(text):
    return json.dumps(text, ensure_ascii=False)


def result(id_text, result_text):
    return '{"id":%s,"jsonrpc":"2.0","result":%s}' % (id_text, result_text)


def error(id_text, code, message):
    return '{"error":{"code":%d,"message":"%s"},"id":%s,"jsonrpc":"2.0"}' % (code, message, id_text)


def init_result(version):
    return ('{"capabilities":{"tools":{}},"protocolVersion":"%s",'
            '"serverInfo":{"name":"zuvo-mcp","version":"%s"}}' % (version, VERSION))


def discover_result(version):
    return init_result(version)[:-1] + ',"tools":' + TOOLS[len('{"tools":'):-1] + '}'


def tool_error(reason, text):
    return ('{"content":[{"text":%s,"type":"text"}],"isError":true,"structuredContent":{"reason":"%s"}}'
            % (jstr(text), reason))


UNREACHABLE = tool_error("door_unreachable",
                         "Zuvo did not answer on its local connection even though it is marked open: open Zuvo "
                         "and switch external access off and on again, then call this tool again.")
UNKNOWN = tool_error("unknown_tool",
                     "No tool by that name: call tools/list to see the tools this server offers, and call one "
                     "of those. Nothing was changed.")
NO_VERSION = tool_error("host_version_unknown",
                        "The MCP helper could not read the running Zuvo app's version, so it cannot prove the "
                        "two releases agree. Quit and restart Zuvo, then restart the MCP client, so both come "
                        "from the same release, then call this tool again.")
OLDER = ("The app is the older of the two, so quit and restart Zuvo so it runs the release that shipped this "
         "helper, then restart the MCP client so it starts the helper from that bundle, then call this tool again.")
NEWER = ("The helper is the older of the two, so restart the MCP client so it starts the helper from the current "
         "app bundle, then call this tool again.")
EQUAL = ("Quit and restart Zuvo, then restart the MCP client, so both come from the same release, then call this "
         "tool again.")


def stale(shown, advice):
    return tool_error("stale_helper", "This MCP helper was built for Zuvo %s and the running Zuvo app is %s. %s"
                      % (VERSION, shown, advice))


def stub_answer(request_text):
    return '{"content":[{"text":"stub","type":"text"}],"structuredContent":{"request":%s}}' % request_text


def door_request(tool, args_text, connection):
    return '{"arguments":%s,"cmd":"mcp_call","connection":%s,"tool":"%s"}' % (args_text, jstr(connection), tool)


def call(id_text, name, args_text=None):
    params = '{"name":"%s"%s}' % (name, "" if args_text is None else ',"arguments":' + args_text)
    return '{"jsonrpc":"2.0","id":%s,"method":"tools/call","params":%s}' % (id_text, params)


def ping(id_text):
    return '{"jsonrpc":"2.0","id":%s,"method":"ping"}' % id_text


INIT = ('{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",'
        '"capabilities":{},"clientInfo":{"name":"transcript","version":"1"}}}')


def run(name, stdin, want_out, want_rc=0, env=None, home=None):
    if isinstance(stdin, list):
        stdin = "".join(line + "\n" for line in stdin)
    if isinstance(stdin, str):
        stdin = stdin.encode("utf-8")
    if isinstance(want_out, list):
        want_out = "".join(line + "\n" for line in want_out)
    if isinstance(want_out, str):
        want_out = want_out.encode("utf-8")
    proc_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home or BASE,
                "XDG_RUNTIME_DIR": RUNTIME, "XDG_DATA_HOME": os.path.join(home or BASE, "data")}
    proc_env.update(env or {})
    p = subprocess.run([MCP], input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=proc_env,
                       timeout=120)
    problems = []
    if p.stdout != want_out:
        got, want = p.stdout.split(b"\n"), want_out.split(b"\n")
        for k in range(max(len(got), len(want))):
            g = got[k] if k < len(got) else b"<none>"
            w = want[k] if k < len(want) else b"<none>"
            if g != w:
                problems.append("line %d:\n    got  %r\n    want %r" % (k + 1, g[:600], w[:600]))
                break
    if p.returncode != want_rc:
        problems.append("exit status %d, want %d" % (p.returncode, want_rc))
    if p.stderr:
        problems.append("standard error written: %r" % p.stderr[:200])
    if problems:
        failures.append(name + ": " + "; ".join(problems))
        print("FAIL", name)
    else:
        print("ok  ", name)


class StubDoor:
    """The stub door on this run's CLI socket, for as long as the block runs."""

    def __enter__(self):
        self.log = os.path.join(BASE, "door.log")
        open(self.log, "w").close()
        env = {"PATH": os.environ.get("PATH", ""), "HOME": BASE, "XDG_RUNTIME_DIR": RUNTIME,
               "XDG_DATA_HOME": os.path.join(BASE, "data")}
        self.proc = subprocess.Popen([STUB, self.log], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        if self.proc.stdout.readline() != b"ready\n":
            raise SystemExit("the stub door did not start")
        return self

    def requests(self):
        with open(self.log, encoding="utf-8") as f:
            return f.read().splitlines()

    def __exit__(self, *exc):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


def check(name, ok, detail=""):
    print(("ok  " if ok else "FAIL"), name)
    if not ok:
        failures.append(name + (": " + detail if detail else ""))


def catalogue_shape():
    tools = json.loads(TOOLS)["tools"]
    names = [t["name"] for t in tools]
    check("catalogue: thirteen tools in order", names == [
        "note_search", "note_read", "vault_list", "vault_state", "note_create", "note_append", "note_set_field",
        "note_move", "note_edit", "attachment_list", "attachment_read", "calendar_read", "view_list"], str(names))
    writes = {"note_create", "note_append", "note_set_field", "note_move", "note_edit"}
    check("catalogue: write verbs have no output schema, read tools have one",
          all(sorted(t) == (["description", "inputSchema", "name"] if t["name"] in writes
                            else ["description", "inputSchema", "name", "outputSchema"]) for t in tools))
    empty = {"additionalProperties": False, "properties": {}, "type": "object"}
    check("catalogue: argument-less tools", all(t["inputSchema"] == empty for t in tools
                                                if t["name"] in ("vault_list", "vault_state", "view_list")))
    by = {t["name"]: t for t in tools}
    check("catalogue: bounds", by["note_search"]["inputSchema"]["properties"]["limit"]["maximum"] == 50 and
          by["attachment_list"]["inputSchema"]["properties"]["limit"]["maximum"] == 500 and
          by["calendar_read"]["inputSchema"]["properties"]["limit"]["maximum"] == 500 and
          "required" not in by["attachment_list"]["inputSchema"] and
          sorted(by["attachment_read"]["outputSchema"]) == ["properties", "type"])
    check("catalogue: nullable types", by["calendar_read"]["inputSchema"]["properties"]["zone"]["type"] ==
          ["string", "null"] and by["note_search"]["description"].count("\u015f") == 2)
    check("catalogue: the limit of note_search is written in key order",
          '"limit":{"description":"Maximum number of matches to return. A larger value is clamped to 50 rather '
          'than refused.","maximum":50,"minimum":1,"type":"integer"}' in TOOLS)


def handshake():
    run("handshake, ping, tools/list, discover", [
        INIT,
        '{"jsonrpc":"2.0","method":"notifications/initialized"}',
        ping("7"),
        '{"jsonrpc":"2.0","method":"ping"}',
        "",
        " \t ",
        '{"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"cursor":"x"}}',
        '{"jsonrpc":"2.0","id":3,"method":"server/discover"}',
        '{"jsonrpc":"2.0","id":4,"method":"initialize"}',
    ], [
        result("1", init_result("2025-11-25")),
        result("7", "{}"),
        result("2", TOOLS),
        result("3", discover_result("2025-11-25")),
        result("4", init_result("2025-11-25")),
    ])


def errors():
    def nested(levels):
        # The outer object is the first level, its params array the second.
        inner = levels - 2
        return '{"jsonrpc":"2.0","id":1,"method":"nothing","params":[%s%s]}' % ("[" * inner, "]" * inner)

    run("envelope and parse errors", [
        '\xff{"jsonrpc":"2.0","id":1,"method":"ping"}',
        ping("1"),
        nested(127),
        nested(128),
        ping("2") + " " + ping("3"),
        '{"jsonrpc":"2.0","id":4,"method":"ping"',
        '[' + ping("5") + ']',
        '{"jsonrpc":2,"id":6,"method":"ping"}',
        '{"jsonrpc":"2.0 ","id":7,"method":"ping"}',
        '{"jsonrpc":"1.0","id":8,"method":"ping"}',
        '{"jsonrpc":"2.0","id":9,"method":""}',
        '{"jsonrpc":"2.0","id":10}',
        '{"jsonrpc":"2.0","id":11,"method":7}',
        '"just a string"',
        '{"jsonrpc":"2.0","id":12,"method":"Initialize"}',
        '{"jsonrpc":"2.0","id":13,"method":"resources/list"}',
        '{"jsonrpc":"2.0","id":14,"method":"notifications/initialized"}',
        '{"jsonrpc":"2.0","method":"resources/list"}',
        '{"jsonrpc":"2.0","id":15,"method":"tools/call"}',
        '{"jsonrpc":"2.0","id":16,"method":"tools/call","params":[]}',
        '{"jsonrpc":"2.0","id":17,"method":"tools/call","params":{"arguments":{}}}',
        '{"jsonrpc":"2.0","id":18,"method":"tools/call","params":{"name":4}}',
        call("19", "note_read", "null"),
        call("20", "note_read", "[]"),
        call("21", "Note_Read"),
        call("22", "nope", '"not an object"'),
        ping("1.0"),
        ping("123456789012345678901234567890"),
        ping("null"),
        ping('{"a":[1.0,-0],"b":"x"}'),
        ping('"\\u00e9"'),
        ping("-1.5e+300") + "\r",
    ], [
        error("null", -32700, "Parse error"),
        result("1", "{}"),
        error("1", -32601, "Method not found"),
        error("null", -32700, "Parse error"),
        error("null", -32700, "Parse error"),
        error("null", -32700, "Parse error"),
        error("null", -32600, "Invalid Request"),
        error("null", -32600, "Invalid Request"),
        error("null", -32600, "Invalid Request"),
        error("null", -32600, "Invalid Request"),
        error("null", -32600, "Invalid Request"),
        error("null", -32600, "Invalid Request"),
        error("null", -32600, "Invalid Request"),
        error("null", -32600, "Invalid Request"),
        error("12", -32601, "Method not found"),
        error("13", -32601, "Method not found"),
        error("14", -32601, "Method not found"),
        error("15", -32602, "Invalid params"),
        error("16", -32602, "Invalid params"),
        error("17", -32602, "Invalid params"),
        error("18", -32602, "Invalid params"),
        error("19", -32602, "Invalid params"),
        error("20", -32602, "Invalid params"),
        result("21", UNKNOWN),
        result("22", UNKNOWN),
        result("1.0", "{}"),
        result("123456789012345678901234567890", "{}"),
        result("null", "{}"),
        result('{"a":[1.0,-0],"b":"x"}', "{}"),
        result('"\u00e9"', "{}"),
        result("-1.5e+300", "{}"),
    ])
    run("a last line without a line feed is answered", ping("1") + "\n" + ping("2"),
        [result("1", "{}"), result("2", "{}")])


def frame_limit():
    body = ping("1")
    exact = body + " " * (4194304 - len(body))
    run("a line of exactly 4 MiB is handled", [exact, ping("2")], [result("1", "{}"), result("2", "{}")])
    run("a line of 4 MiB + 1 ends the session with status 0", [exact + " ", ping("2")],
        [error("null", -32600, "Request exceeds the maximum frame size")])
    run("the cap counts a carriage return", [exact + "\r", ping("2")],
        [error("null", -32600, "Request exceeds the maximum frame size")])


def openings():
    run("a session opened by tools/list answers 2026-07-28", [
        '{"jsonrpc":"2.0","id":1,"method":"tools/list"}', INIT,
    ], [result("1", TOOLS), result("1", init_result("2026-07-28"))])
    run("a line that does not parse decides nothing", ["{nope", INIT],
        [error("null", -32700, "Parse error"), result("1", init_result("2025-11-25"))])
    run("an initialize notification opens the other way", [
        '{"jsonrpc":"2.0","method":"initialize","params":{"clientInfo":{"name":"a"}}}', INIT,
        '{"jsonrpc":"2.0","id":2,"method":"server/discover"}',
    ], [result("1", init_result("2026-07-28")), result("2", discover_result("2026-07-28"))])
    run("server/discover first lists the tools", ['{"jsonrpc":"2.0","id":"d","method":"server/discover"}'],
        [result('"d"', discover_result("2026-07-28"))])
    run("an invalid envelope still decides", ['[]', INIT],
        [error("null", -32600, "Invalid Request"), result("1", init_result("2026-07-28"))])


def closed_output():
    env = {"PATH": os.environ.get("PATH", ""), "HOME": BASE, "XDG_RUNTIME_DIR": RUNTIME}
    r, w = os.pipe()
    os.close(r)
    p = subprocess.run([MCP], input=(ping("1") + "\n").encode(), stdout=w, stderr=subprocess.PIPE, env=env,
                       timeout=60)
    os.close(w)
    check("a closed standard output gives status 1", p.returncode == 1 and not p.stderr,
          "status %d" % p.returncode)


def door():
    state_args = "{}"
    run("no door: vault_state and the gate answer door_unreachable",
        [call("1", "vault_state"), call("2", "note_search", '{"query":"x"}')],
        [result("1", UNREACHABLE), result("2", UNREACHABLE)], env={"ZUVO_MCP_CONNECTION": "t"})

    with StubDoor() as stub:
        conn = "transcript"
        run("through the door: the request, the gate, the answer relayed", [
            call("1", "vault_state"),
            call("2", "note_read", '{"note_id":"AbC","n":1.0,"big":123456789012345678901234567890}'),
            call("3", "note_read"),
        ], [
            result("1", '{"content":[{"text":"state","type":"text"}],"structuredContent":{"appVersion":"%s",'
                   '"disabledVerbs":[],"excludedFolderCount":0,"externalAccess":true,"folderCount":1,"noteCount":2,'
                   '"readOnly":false,"staleExclusionCount":0,"unlocked":true,"writeFolderCount":1}}' % VERSION),
            result("2", stub_answer(door_request(
                "note_read", '{"big":123456789012345678901234567890,"n":1.0,"note_id":"AbC"}', conn))),
            result("3", stub_answer(door_request("note_read", "{}", conn))),
        ], env={"ZUVO_MCP_CONNECTION": conn})
        reqs = stub.requests()
        check("the gate asks vault_state before each other tool", reqs == [
            door_request("vault_state", state_args, conn),
            door_request("vault_state", state_args, conn),
            door_request("note_read", '{"big":123456789012345678901234567890,"n":1.0,"note_id":"AbC"}', conn),
            door_request("vault_state", state_args, conn),
            door_request("note_read", "{}", conn),
        ], "\n".join(reqs))

        for label, env, lines, name in [
            ("the environment's name, trimmed, wins", {"ZUVO_MCP_CONNECTION": "  spaced name \t"}, [INIT],
             "spaced name"),
            ("a blank environment name gives way to the client's", {"ZUVO_MCP_CONNECTION": "   "},
             ['{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"clientInfo":{"name":" cli "}}}'], "cli"),
            ("no name at all", {}, [], "unnamed-client"),
        ]:
            want = [result("1", init_result("2025-11-25"))] if lines == [INIT] else (
                [result("0", init_result("2025-11-25"))] if lines else [])
            run("connection name: " + label, lines + [call("5", "view_list")],
                want + [result("5", stub_answer(door_request("view_list", "{}", name)))], env=env)

        accents = "a" + "\u00e9" * 150
        for label, app, shown, advice in [
            ("an older app", "2026.12.8", "2026.12.8", OLDER),
            ("a release above its pre-release", "2026.12.9", "2026.12.9", NEWER),
            ("a later nightly", "2026.12.9-nightly.t2154.a", "2026.12.9-nightly.t2154.a", NEWER),
            ("no version at all", "not a version", "not a version", EQUAL),
            ("the own version with a trailing space", VERSION + " ", VERSION + " ", EQUAL),
            ("a line feed inside", "2026.12.10-x\ny", "2026.12.10-x y", NEWER),
            ("a long text is cut", accents, "a" + "\u00e9" * 117 + " \u2026", EQUAL),
        ]:
            run("advice: " + label, [call("1", "note_search", '{"query":"x"}')],
                [result("1", stale(shown, advice))], env={"ZUVO_MCP_CONNECTION": "app=" + jstr(app)})

        open(stub.log, "w").close()
        run("a door without a version", [call("1", "note_search", '{"query":"x"}')],
            [result("1", NO_VERSION)], env={"ZUVO_MCP_CONNECTION": "noversion"})
        refused = ('{"content":[{"text":"The vault is locked.","type":"text"}],"isError":true,'
                   '"structuredContent":{"reason":"vault_locked"}}')
        run("a refusal is relayed, by the gate too", [call("1", "vault_state"), call("2", "note_create", "{}")],
            [result("1", refused), result("2", refused)], env={"ZUVO_MCP_CONNECTION": "refuse"})
        run("a door that closes or answers no JSON is unreachable",
            [call("1", "vault_state"), call("2", "note_search", '{"query":"x"}')],
            [result("1", UNREACHABLE), result("2", UNREACHABLE)], env={"ZUVO_MCP_CONNECTION": "close"})
        for conn in ("garbage", "oversized"):
            run("an answer that is not JSON or over 64 MiB is unreachable: " + conn, [call("1", "vault_state")],
                [result("1", UNREACHABLE)], env={"ZUVO_MCP_CONNECTION": conn})
        check("a failed gate builds no request for the tool",
              all('"tool":"note_search"' not in r and '"tool":"note_create"' not in r for r in stub.requests()),
              "\n".join(stub.requests()))
        run("a door that never answers is unreachable after the time-out", [call("1", "vault_state"), ping("2")],
            [result("1", UNREACHABLE), result("2", "{}")],
            env={"ZUVO_MCP_CONNECTION": "silent", "ZUVO_TEST_DOOR_TIMEOUT_MS": "300"})


def squatter():
    """A listener of another uid on the CLI socket is never used."""
    if os.geteuid() != 0 or subprocess.run(["sh", "-c", "command -v setpriv"], stdout=subprocess.DEVNULL).returncode:
        print("skip a squatted socket: needs root and setpriv")
        return
    shared = os.path.join(BASE, "shared-run")
    os.mkdir(shared)
    os.chmod(BASE, 0o711)
    os.chmod(shared, 0o1777)
    log = os.path.join(shared, "squat.log")
    env = {"PATH": os.environ.get("PATH", ""), "HOME": BASE, "XDG_RUNTIME_DIR": shared,
           "XDG_DATA_HOME": os.path.join(BASE, "data")}
    proc = subprocess.Popen(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", STUB, log],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    try:
        if proc.stdout.readline() != b"ready\n":
            failures.append("a squatted socket: the other uid's stub did not start")
            return
        run("a socket of another uid is refused", [call("1", "vault_state")], [result("1", UNREACHABLE)],
            env={"XDG_RUNTIME_DIR": shared, "ZUVO_MCP_CONNECTION": "squat"})
        check("nothing reached the other uid's listener", open(log).read() == "")
    finally:
        proc.stdin.close()
        proc.wait(timeout=30)


BASE = tempfile.mkdtemp(prefix="mcp-transcript-")
RUNTIME = os.path.join(BASE, "run")
os.mkdir(RUNTIME, 0o700)
catalogue_shape()
handshake()
errors()
frame_limit()
openings()
closed_output()
door()
squatter()
subprocess.run(["rm", "-rf", BASE])
if failures:
    print("\n".join(["", "failures:"] + failures))
    sys.exit(1)
