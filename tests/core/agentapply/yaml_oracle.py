# Reads lines of JSON [value, rendered]; loads "folder: <rendered>" with the
# YAML reader and prints every line whose folder does not come back as value.
import json
import sys

import yaml

bad = 0
with open(sys.argv[1], encoding="utf-8") as f:
    for line in f:
        value, rendered = json.loads(line)
        try:
            got = yaml.safe_load("folder: " + rendered + "\n")
        except yaml.YAMLError as e:
            got = "<error " + type(e).__name__ + ">"
        if got != {"folder": value}:
            bad += 1
            print(json.dumps([value, rendered, repr(got)]))
sys.exit(1 if bad else 0)
