#!/usr/bin/python3
"""Runs the main-window pictures into a folder (kept for people to look at) and checks that
every picture is there at its size and shows more than one colour.

usage: check_screens.py <tavremul_app_screens> <output folder>
"""
import os
import shutil
import struct
import subprocess
import sys
import zlib

PAGES = ["overview", "signPDF", "signFile", "verify", "history", "documentTools",
         "subscription", "settings", "help", "support", "about", "deskAwaiting", "deskSent",
         "deskCompleted", "connectedAccounts"]


def expected():
    sizes = {}
    for look in ("light", "dark"):
        for page in PAGES:
            sizes["page-%s-%s" % (page, look)] = (1100, 880)
        for page in PAGES:
            sizes["smallest-%s-%s" % (page, look)] = (820, 560)
        sizes["overview-no-reader-" + look] = (1100, 880)
        sizes["file-dialog-" + look] = (760, 480)
        sizes["desk-configured-" + look] = (1100, 880)
        sizes["desk-linked-7-" + look] = (1100, 880)
        sizes["desk-linked-99plus-smallest-" + look] = (820, 560)
        for step in range(1, 5):
            sizes["tour-%d-%s" % (step, look)] = (560, 470)
    return sizes


def png(path):
    """Width, height and the number of distinct pixel rows (a blank picture has one)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError(path + " is not a PNG file")
    width, height = struct.unpack(">II", data[16:24])
    idat, pos = b"", 8
    while pos < len(data):
        length = struct.unpack(">I", data[pos:pos + 4])[0]
        kind = data[pos + 4:pos + 8]
        if kind == b"IDAT":
            idat += data[pos + 8:pos + 8 + length]
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = len(raw) // height
    rows = {raw[i * stride + 1:(i + 1) * stride] for i in range(height)}
    return width, height, len(rows)


def main():
    program, folder = sys.argv[1], sys.argv[2]
    failures = []
    for language in ("tr", "en"):
        out = os.path.join(folder, language)
        shutil.rmtree(out, ignore_errors=True)
        run = subprocess.run([program, out, language], capture_output=True, text=True,
                             timeout=150)
        if run.returncode != 0:
            print(run.stdout + run.stderr)
            return 1
        for name, (width, height) in expected().items():
            path = os.path.join(out, name + ".png")
            if not os.path.exists(path):
                failures.append("%s/%s: missing" % (language, name))
                continue
            w, h, rows = png(path)
            if (w, h) != (width, height):
                failures.append("%s/%s: %dx%d" % (language, name, w, h))
            if rows < 20:
                failures.append("%s/%s: blank (%d distinct rows)" % (language, name, rows))
    for failure in failures:
        print(failure)
    print("screens: %d pictures in %s, %d failures" % (2 * len(expected()), folder, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
