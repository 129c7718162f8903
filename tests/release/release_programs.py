#!/usr/bin/env python3
"""The release build's three programs hold no test switch.

usage: release_programs.py CHECK_RELEASE BIN_DIR
Skips (77) when BIN_DIR is not given or holds no release build.
"""

import os
import subprocess
import sys

PROGRAMS = ["zuvo_desktop", "zuvo_mcp", "zuvo_clipper_host"]


def main(check, bin_dir):
    if not bin_dir or not os.path.isdir(bin_dir):
        print("skip: no release build (scripts/test builds one; configure with -DZUVO_RELEASE_BIN=<its bin/>)")
        return 77
    missing = [p for p in PROGRAMS if not os.path.isfile(os.path.join(bin_dir, p))]
    if missing:
        print(f"the release build in {bin_dir} lacks " + ", ".join(missing))
        return 1
    return subprocess.run([sys.executable, check] + [os.path.join(bin_dir, p) for p in PROGRAMS]).returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else ""))
