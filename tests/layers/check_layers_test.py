"""scripts/check-layers on small planted trees."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.environ.get("ZUVO_CHECK_LAYERS",
                        os.path.join(HERE, "..", "..", "scripts", "check-layers"))

# A tree that keeps every rule: each layer includes only downwards.
CLEAN = {
    "protocol/result.h": [],
    "protocol/hex.h": ["protocol/result.h"],
    "crdt/doc.h": ["protocol/result.h"],
    "format/vault_io.h": ["protocol/hex.h"],
    "theme-validator/palette.h": ["protocol/result.h"],
    "core/paths.h": ["protocol/result.h", "format/vault_io.h", "crdt/doc.h"],
    "core/net/socket.h": ["core/paths.h"],
    "core/session/state.h": ["core/net/socket.h"],
    "core/plugins/sync/transport.h": ["core/net/socket.h", "core/session/state.h"],
    "core/plugins/sync/planes/plane.cc": ["core/plugins/sync/transport.h"],
    "desktop/ipc/frame.h": ["protocol/result.h"],
    "desktop/shell/shell.cc": ["core/plugins/sync/transport.h", "desktop/ipc/frame.h"],
    "mcp/server.cc": ["desktop/ipc/frame.h"],
    "clipper_host/main.cc": ["desktop/ipc/frame.h"],
    # Outside the checked folders: its includes do not count.
    "tests/core/paths_test.cc": ["desktop/shell/shell.cc"],
}


def plant(root, tree):
    for path, includes in tree.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write("#pragma once\n#include <vector>\n")
            for inc in includes:
                f.write(f'#include "{inc}"\n')


def run(tree, *args):
    with tempfile.TemporaryDirectory() as root:
        plant(root, tree)
        done = subprocess.run([sys.executable, SCRIPT, *args, root],
                              capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout + done.stderr


class CheckLayersTest(unittest.TestCase):
    def test_clean_tree_passes_and_lists_its_folder_edges(self):
        code, out = run(CLEAN, "--list")
        self.assertEqual(code, 0, out)
        self.assertIn("core/plugins/sync/planes/ -> core/plugins/sync/  (1)", out)
        self.assertIn("core:paths -> format/  (1)", out)
        # Same-folder includes and the skipped folders make no edge.
        self.assertNotIn("protocol/ -> protocol/", out)
        self.assertNotIn("tests/", out)

    def test_each_planted_fault_fails_naming_its_folders_and_an_include(self):
        cases = [
            ("two folders including each other",
             {"core/plugins/a/x.h": ["core/plugins/b/y.h"], "core/plugins/b/y.h": ["core/plugins/a/x.h"]},
             ["folder circle: core/plugins/a/, core/plugins/b/",
              'core/plugins/a/x.h includes "core/plugins/b/y.h"',
              'core/plugins/b/y.h includes "core/plugins/a/x.h"']),
            ("a circle through three folders",
             {"desktop/a/x.h": ["desktop/b/y.h"], "desktop/b/y.h": ["desktop/c/z.h"],
              "desktop/c/z.h": ["desktop/a/x.h"]},
             ["folder circle: desktop/a/, desktop/b/, desktop/c/"]),
            ("the network layer including a plug-in",
             {"core/net/x.h": ["core/plugins/y/z.h"], "core/plugins/y/z.h": []},
             ["upward include: core/net/ -> core/plugins/y/", 'core/net/x.h includes "core/plugins/y/z.h"']),
            ("a file directly in core/ including a plug-in",
             {"core/lifecycle.h": ["core/plugins/vault_unlock/commands.h"],
              "core/plugins/vault_unlock/commands.h": []},
             ["upward include: core:lifecycle -> core/plugins/vault_unlock/"]),
            ("protocol including core",
             {"protocol/a.h": ["core/b.h"], "core/b.h": []},
             ["upward include: protocol/ -> core:b", 'protocol/a.h includes "core/b.h"']),
            ("core including the desktop",
             {"core/session/a.h": ["desktop/shell/b.h"], "desktop/shell/b.h": []},
             ["upward include: core/session/ -> desktop/shell/"]),
            ("one middle library including another",
             {"format/a.h": ["crdt/b.h"], "crdt/b.h": []},
             ["upward include: format/ -> crdt/"]),
            ("a program beside the desktop including core",
             {"mcp/a.cc": ["core/b.h"], "core/b.h": []},
             ["upward include: mcp/ -> core:b"]),
        ]
        for name, fault, expected in cases:
            with self.subTest(name):
                code, out = run({**CLEAN, **fault})
                self.assertEqual(code, 1, out)
                for text in expected:
                    self.assertIn(text, out)

    def test_plugins_may_include_the_foundation_and_each_other(self):
        tree = {**CLEAN,
                "core/plugins/notes/store.h": ["core/session/state.h", "core/paths.h"],
                "core/plugins/sync/registry.cc": ["core/plugins/notes/store.h"]}
        code, out = run(tree)
        self.assertEqual(code, 0, out)

    def test_plugins_include_each_other_only_along_the_listed_edges(self):
        allowed = [
            ("a foundation plug-in", {"core/plugins/themes/a.h": ["core/plugins/prefs/b.h"],
                                      "core/plugins/prefs/b.h": []}),
            ("a listed edge from a subfolder", {"core/plugins/sync/cycle/a.cc": ["core/plugins/vault_unlock/b.h"],
                                                "core/plugins/vault_unlock/b.h": []}),
            ("a listed edge into a subfolder", {"core/plugins/agent/a.cc": ["core/plugins/live/session/b.h"],
                                                "core/plugins/live/session/b.h": []}),
        ]
        for name, tree in allowed:
            with self.subTest(name):
                code, out = run({**CLEAN, **tree})
                self.assertEqual(code, 0, out)
        refused = [
            ("an edge nobody listed", {"core/plugins/themes/a.h": ["core/plugins/chats/b.h"],
                                       "core/plugins/chats/b.h": []},
             "plug-in include off the list: core/plugins/themes/ -> core/plugins/chats/"),
            ("a listed edge turned round", {"core/plugins/vault_unlock/a.cc": ["core/plugins/sync/cycle/b.h"],
                                            "core/plugins/sync/cycle/b.h": []},
             "plug-in include off the list: core/plugins/vault_unlock/ -> core/plugins/sync/"),
        ]
        for name, tree, expected in refused:
            with self.subTest(name):
                code, out = run({**CLEAN, **tree})
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out)
                self.assertIn(f'{next(iter(tree))} includes "{tree[next(iter(tree))][0]}"', out)

    def test_the_files_directly_in_core_are_modules_of_their_own(self):
        # A module above the session may use it while the session uses a
        # module below; a module the session uses must not use the session.
        tree = {**CLEAN,
                "core/store.h": ["core/session/state.h"],
                "core/session/state.h": ["core/net/socket.h", "core/paths.h"]}
        code, out = run(tree)
        self.assertEqual(code, 0, out)
        code, out = run({**tree, "core/paths.h": ["core/session/state.h"]})
        self.assertEqual(code, 1, out)
        self.assertIn("folder circle: core/net/, core/session/, core:paths", out)

    def test_an_include_of_a_missing_file_makes_no_edge(self):
        code, out = run({**CLEAN, "protocol/a.h": ["core/generated.h"]}, "--list")
        self.assertEqual(code, 0, out)
        self.assertNotIn("protocol/ -> core", out)

    def test_every_include_of_a_failing_edge_is_named_when_asked(self):
        fault = {"core/net/a.h": ["core/plugins/y/z.h"], "core/net/b.cc": ["core/plugins/y/z.h"],
                 "core/plugins/y/z.h": []}
        code, out = run({**CLEAN, **fault})
        self.assertEqual(code, 1, out)
        self.assertIn("(and 1 more)", out)
        code, out = run({**CLEAN, **fault}, "--verbose")
        self.assertIn('core/net/a.h includes "core/plugins/y/z.h"', out)
        self.assertIn('core/net/b.cc includes "core/plugins/y/z.h"', out)


if __name__ == "__main__":
    unittest.main()
