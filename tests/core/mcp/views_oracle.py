#!/usr/bin/env python3
"""Computes the external-access views of each case in views_cases.json from
first principles, for comparison with views_golden.json (which the C++ test
reads). Run with --write to regenerate the golden file, else it checks it."""
import json
import sys
import unicodedata
from pathlib import Path

HERE = Path(__file__).resolve().parent

# Unicode White_Space (PropList.txt).
WHITE = set("\u0009\u000a\u000b\u000c\u000d\u0020\u0085\u00a0\u1680"
            "\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200a"
            "\u2028\u2029\u202f\u205f\u3000")

TOOLS = ["note_search", "note_read", "vault_list", "vault_state", "note_create", "note_append",
         "note_set_field", "note_move", "note_edit", "attachment_list", "attachment_read",
         "calendar_read", "view_list"]
WRITES = {"note_create", "note_append", "note_set_field", "note_move", "note_edit"}


def trim(text):
    i, j = 0, len(text)
    while i < j and text[i] in WHITE:
        i += 1
    while j > i and text[j - 1] in WHITE:
        j -= 1
    return text[i:j]


def key(text):
    parts = [p for p in text.split("/") if p]
    if not parts:
        return ""
    return unicodedata.normalize("NFC", "/".join(parts)).lower() + "/"


def byte_sorted(items):
    return sorted(items, key=lambda s: s.encode("utf-8"))


def is_covered(k, exclusions):
    # A byte-prefix test: the root's empty key covers every folder.
    return any(k.encode().startswith(e.encode()) for e in exclusions)


def is_present(e, folders):
    # The root's empty key starts every key: present once any folder is.
    return any(f.encode().startswith(e.encode()) for f in folders)


def with_ancestors(k):
    if k == "":
        return {""}
    parts = k.rstrip("/").split("/")
    return {"/".join(parts[:n]) + "/" for n in range(1, len(parts) + 1)}


def folder_sets(case):
    prefs = case["prefs"]
    every = set()
    for note in case["notes"]:
        if note["live"]:
            every |= with_ancestors(key(note["folder"]) if note["folder"] is not None else "")
    for f in prefs.get("deliberate_folders", []):
        every |= with_ancestors(key(f))
    archived = [key(a) for a in prefs.get("archived_folders", []) if key(a)]
    kept = {k for k in every if not any(k.encode().startswith(a.encode()) for a in archived)}
    return kept, every


def extra_exclusions(prefs):
    return prefs.get("ai_excluded_folders", []) + prefs.get("cli_excluded_folders", [])


def visible(case, exclusions):
    return sum(1 for n in case["notes"]
               if n["live"] and not is_covered(key(n["folder"]) if n["folder"] is not None else "", exclusions))


def tools(disabled):
    return [{"verb": t, "enabled": t not in disabled, "availableInBuild": True, "isWrite": t in WRITES}
            for t in TOOLS if t != "vault_state"]


def access(case):
    prefs = case["prefs"]
    kept, every = folder_sets(case)
    extra = extra_exclusions(prefs)
    grants = prefs.get("mcp_connections", {})
    connections = []
    for name in byte_sorted(grants):
        g = grants[name]
        exclude = g.get("model") == "exclude"
        view = {"name": name, "legacy": not exclude, "legacyFolders": [] if exclude else list(g.get("folders", []))}
        if exclude:
            own = {key(f) for f in g.get("excluded_folders", [])}
            eff = own | {key(f) for f in extra}
            writes = {key(f) for f in g.get("write_folders", [])}
            writes = {w for w in writes if not is_covered(w, own) and not is_covered(key(w), eff)}
            view.update({
                "excludedFolders": byte_sorted(eff),
                "staleExcludedFolders": byte_sorted(e for e in eff if not is_present(e, every)),
                "writeFolders": byte_sorted(writes),
            })
            counts = (visible(case, eff), sum(1 for k in kept if not is_covered(k, eff)))
            disabled = set(g.get("disabled_verbs", []))
        else:
            view.update({"excludedFolders": [], "staleExcludedFolders": [], "writeFolders": []})
            counts = (0, 0)
            disabled = set()
        view.update({"approvedAt": g["approved_at"], "lastUsedAt": g.get("last_used_at"),
                     "noteCount": counts[0], "folderCount": counts[1], "tools": tools(disabled)})
        connections.append(view)
    requests = []
    for r in prefs.get("mcp_write_requests", []):
        g = grants.get(r["connection"])
        if not g or g.get("model") != "exclude":
            continue
        k = key(trim(r["folder"]))
        own = {key(f) for f in g.get("excluded_folders", [])}
        xs = {key(f) for f in extra}
        if r.get("kind", "write") == "write":
            ok = not is_covered(k, own | xs)
        else:
            ok = not is_covered(k, xs) and k in own
        if ok:
            requests.append(r)
    requests.sort(key=lambda r: (r["connection"].encode(), r["folder"].encode(), r["verb"].encode()))
    requests.sort(key=lambda r: -r["requested_at"])
    return {
        "connections": connections,
        "folders": byte_sorted(kept),
        "noteCount": sum(1 for n in case["notes"] if n["live"]),
        "writeRequests": [{"connection": r["connection"], "folder": r["folder"], "requestedAt": r["requested_at"],
                           "summary": r.get("summary", ""), "verb": r["verb"], "kind": r.get("kind", "write")}
                          for r in requests],
        "readBudget": {"notesPerWindow": 300, "windowSeconds": 900},
        "toolCatalog": tools(set()),
    }


def preview(case, candidates):
    kept, every = folder_sets(case)
    p = set()
    for text in list(candidates) + extra_exclusions(case["prefs"]):
        k = key(trim(text))
        if is_present(k, every):
            p.add(k)
    left = byte_sorted(k for k in kept if not is_covered(k, p))
    return {"noteCount": visible(case, p), "folderCount": len(left), "excludedCount": len(p),
            "excludedFolders": byte_sorted(p), "folders": left}


def main():
    cases = json.loads((HERE / "views_cases.json").read_text(encoding="utf-8"))
    out = {c["name"]: {"access": access(c), "previews": [preview(c, p) for p in c.get("previews", [])]} for c in cases}
    text = json.dumps(out, ensure_ascii=False, indent=1) + "\n"
    golden = HERE / "views_golden.json"
    if "--write" in sys.argv:
        golden.write_text(text, encoding="utf-8")
        return 0
    if golden.read_text(encoding="utf-8") != text:
        print("views_golden.json differs from what the oracle computes", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
