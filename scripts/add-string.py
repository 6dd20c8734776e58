#!/usr/bin/python3
"""Adds or updates one key in a string table, in Turkish and English at once.

usage: add-string.py <Table> <key> <Turkish text> <English text>

The tables are resources/<lang>.lproj/<Table>.json, JSON objects of key to text, kept sorted
by key. A lock file keeps concurrent writers from losing each other's keys.
"""
import fcntl
import json
import os
import sys

TABLES = ["Localizable", "Main", "Sign", "Verify", "Tools", "Settings", "Help", "Desk"]


def main():
    if len(sys.argv) != 5 or sys.argv[1] not in TABLES:
        sys.stderr.write(__doc__)
        return 2
    table, key, tr_text, en_text = sys.argv[1:]
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "resources")
    with open(os.path.join(root, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        for lang, text in (("tr", tr_text), ("en", en_text)):
            path = os.path.join(root, lang + ".lproj", table + ".json")
            data = {}
            if os.path.exists(path):
                with open(path, encoding="utf-8") as f:
                    data = json.load(f)
            data[key] = text
            tmp = path + ".tmp"
            with open(tmp, "w", encoding="utf-8") as f:
                json.dump(dict(sorted(data.items())), f, ensure_ascii=False, indent=2)
                f.write("\n")
            os.replace(tmp, path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
