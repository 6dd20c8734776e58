#!/usr/bin/env bash
# Installs what is missing, builds Tavremul and starts it; arguments go to the program
# (for example: bash scripts/run.sh --version).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# The program started here never honours the test suite's settings, even in a tree the tests
# were built in.
cmake -S . -B build -G Ninja -DTAVREMUL_TEST_SETTINGS=OFF >/dev/null
cmake --build build -j "$(nproc)" --target tavremul
exec ./build/src/app/tavremul "$@"
