#!/usr/bin/python3
"""Runs the design-system gallery into a temporary folder and checks that every picture is
there with its expected size.

usage: check_gallery.py <tavremul_ui_gallery>
"""
import os
import struct
import subprocess
import sys
import tempfile

# name: (width, height); None for a height that follows the content.
EXPECTED = {
    "page-light": (1100, 1320), "page-dark": (1100, 1320),
    "dialog-light": (420, None), "dialog-dark": (420, None),
    "toolwindow-light": (600, 560), "toolwindow-dark": (600, 560),
    "splash-0900": (1100, 880), "splash-1600": (1100, 880), "splash-2500": (1100, 880),
}


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        raise ValueError(path + " is not a PNG file")
    return struct.unpack(">II", head[16:24])


def main():
    gallery = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        run = subprocess.run([gallery, folder], capture_output=True, text=True, timeout=90)
        if run.returncode != 0:
            print(run.stdout + run.stderr)
            return 1
        for name, (width, height) in EXPECTED.items():
            path = os.path.join(folder, name + ".png")
            if not os.path.exists(path):
                failures.append(name + ": missing")
                continue
            w, h = png_size(path)
            if w != width or (height is not None and h != height):
                failures.append("%s: %dx%d" % (name, w, h))
            if height is None and not 120 <= h <= 400:
                failures.append("%s: height %d outside 120..400" % (name, h))
    for failure in failures:
        print(failure)
    print("gallery: %d pictures, %d failures" % (len(EXPECTED), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
