#!/usr/bin/env bash
# A build configured without options does not honour the test-only settings, and every build of
# the test script turns them on. Usage: check-test-settings.sh SOURCE_DIR
set -uo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0

if ! cmake -S "$src" -B "$work" -G Ninja -DTAVREMUL_ENGINE_ONLY=ON -DTAVREMUL_TESTS=OFF \
     -DTAVREMUL_BENCH=OFF >"$work.log" 2>&1; then
  cat "$work.log"; rm -f "$work.log"; exit 1
fi
rm -f "$work.log"
if ! grep -q '^TAVREMUL_TEST_SETTINGS:BOOL=OFF$' "$work/CMakeCache.txt"; then
  echo "a default build honours the test settings:"
  grep '^TAVREMUL_TEST_SETTINGS' "$work/CMakeCache.txt"
  fail=1
fi

# Every configure of scripts/test.sh goes through its build() helper, which passes the setting.
script="$src/scripts/test.sh"
configures=$(grep -cE '^[[:space:]]*cmake -S' "$script")
helper=$(grep -cE '^[[:space:]]*cmake -S \. -B "\$dir" -G Ninja -DTAVREMUL_TEST_SETTINGS=ON ' "$script")
if [ "$configures" -ne 1 ] || [ "$helper" -ne 1 ]; then
  echo "scripts/test.sh configures a build without -DTAVREMUL_TEST_SETTINGS=ON"
  fail=1
fi
if grep -qE 'TAVREMUL_TEST_SETTINGS=OFF' "$script"; then
  echo "scripts/test.sh turns the test settings off somewhere"
  fail=1
fi
exit $fail
