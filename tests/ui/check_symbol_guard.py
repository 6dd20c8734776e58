#!/usr/bin/python3
"""Checks that a symbol name outside the table of src/ui/Symbols.h stops the build.

usage: check_symbol_guard.py <c++ compiler> <src folder>
"""
import os
import subprocess
import sys
import tempfile

SOURCE = """#include "ui/Symbols.h"
constexpr tavremul::ui::Symbol symbol("%s");
int main() { return static_cast<int>(symbol.name().size()); }
"""


def compiles(compiler, src, name, folder):
    path = os.path.join(folder, "symbol.cpp")
    with open(path, "w", encoding="utf-8") as f:
        f.write(SOURCE % name)
    run = subprocess.run([compiler, "-std=c++20", "-fsyntax-only", "-I", src, path],
                         capture_output=True, text=True)
    return run.returncode == 0, run.stderr


def main():
    compiler, src = sys.argv[1:3]
    with tempfile.TemporaryDirectory() as folder:
        ok, err = compiles(compiler, src, "square.and.arrow.up", folder)
        if not ok:
            print("a known symbol does not compile:\n" + err)
            return 1
        ok, err = compiles(compiler, src, "no.such.symbol", folder)
        if ok:
            print("an unknown symbol compiles")
            return 1
        if "unknown symbol" not in err:
            print("an unknown symbol fails for another reason:\n" + err)
            return 1
    print("symbol guard: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
