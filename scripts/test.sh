#!/usr/bin/env bash
# Installs what is missing, checks the source format, builds everything and runs the whole
# test suite:
#   1. the release build (as a packager makes it, -O3) and every test;
#   2. every test again under the Turkish locale (the engine must not depend on it);
#   3. the engine tests built with clang, AddressSanitizer and UndefinedBehaviorSanitizer;
#   4. each libFuzzer target of that same build for a short, bounded time on its seed corpus.
# Ends with one line "tests: N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)
fuzz_seconds=${TAVREMUL_FUZZ_SECONDS:-20}

bash scripts/setup.sh || exit 1

passed=0
failed=0
status=0

failed_names=$(mktemp)

# Prints what each failed test of a ctest log wrote (its lines up to the next test's result) and
# keeps its name for the summary: matching "Failed" would also match the names of passing tests.
failures() {  # failures <ctest log> <stage>
  awk -v stage="$2" -v names="$failed_names" '
    /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / {
      show = ($0 ~ /\*\*\*/ && $0 !~ /\*\*\*Skipped/)
      if (show) { n = $0; sub(/^.*Test +#[0-9]+: /, "", n); sub(/ .*/, "", n)
                  print stage ": " n >> names; shown = 0 }
    }
    /^(The following tests FAILED|[0-9]+% tests passed)/ { show = 0 }
    show && shown++ < 150 { print }
  ' "$1"
}

count() {  # reads a ctest log, adds its figures to the totals
  local line total fails
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -n 1)
  if [ -z "$line" ]; then failed=$((failed + 1)); status=1; return; fi
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
  fails=$(sed -E 's/.*, ([0-9]+) tests? failed.*/\1/' <<<"$line")
  passed=$((passed + total - fails))
  failed=$((failed + fails))
}

# Each stage's heading has the wall clock and the processor time spent so far by everything this
# script started (user + system), which tells a slow machine from a slow stage.
stage() {
  local stat cpu
  # Fields 16 and 17 of /proc/PID/stat: the processor time of the waited-for children, in ticks.
  read -r -a stat < "/proc/$$/stat"
  cpu=$(( (stat[15] + stat[16]) / $(getconf CLK_TCK) ))
  printf '\n=== %s (%s, %ss of processor time so far) ===\n' "$*" "$(date -u +%H:%M:%S)" "$cpu"
}

# Every build here runs tests, so it takes the test settings. Both are clean builds, compiled a
# batch of units at a time (the shared headers are most of a unit's time; precompiled headers
# would only repeat that saving).
build() {  # build <dir> [cmake args...]
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DTAVREMUL_TEST_SETTINGS=ON -DTAVREMUL_UNITY=ON -DTAVREMUL_PCH=OFF \
    "$@" >/dev/null || return 1
  cmake --build "$dir" -j "$jobs" 2>&1 | grep -v -E '^\[[0-9]+/[0-9]+\] ' ; return "${PIPESTATUS[0]}"
}

# The sources follow .clang-format; a file that does not counts as one failure and is named.
stage "source format"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  list_sources() { git ls-files -z '*.cpp' '*.h'; }
else
  list_sources() { find src tests bench \( -name '*.cpp' -o -name '*.h' \) -print0; }
fi
unformatted=$(list_sources | xargs -0 -P "$jobs" -n 25 clang-format --dry-run --Werror 2>&1 |
  sed -n -E 's/^([^:]+):[0-9]+:[0-9]+: error: .*/\1/p' | sort -u)
if [ -n "$unformatted" ]; then
  echo "not formatted by clang-format:"; echo "$unformatted"
  failed=$((failed + 1)); status=1
else
  echo "all sources formatted"; passed=$((passed + 1))
fi

# Every build here treats warnings as errors; a user's or packager's build does not.
stage "release build"
if ! build build -DCMAKE_BUILD_TYPE=Release -DTAVREMUL_WERROR=ON; then
  echo "build failed"; echo "tests: 0 passed, 1 failed"; exit 1
fi

# A clean build has no record of how long each test takes, and CTest would start the slowest
# (LibreOffice, the generated-forgery oracle) whenever they come up, often last. The committed
# record lets it start them first; a real run's record replaces it from then on.
costs() {  # costs <build dir>
  mkdir -p "$1/Testing/Temporary"
  [ -e "$1/Testing/Temporary/CTestCostData.txt" ] ||
    cp tests/ctest-cost-data.txt "$1/Testing/Temporary/CTestCostData.txt"
}

# The slow fixtures (keys, tokens, LibreOffice documents) depend on the test sources and the
# installed tools only: the three test runs share what the first one made.
export TAVREMUL_TEST_FIXTURE_CACHE="$root/build/test-fixture-cache"

stage "tests"
costs build
(cd build && ctest -j "$jobs" --output-on-failure --timeout 600) 2>&1 | tee build/ctest.log
[ "${PIPESTATUS[0]}" -eq 0 ] || { status=1; failures build/ctest.log "release" >/dev/null; }
count build/ctest.log

stage "tests under tr_TR.UTF-8"
(cd build && LANG=tr_TR.UTF-8 LC_ALL=tr_TR.UTF-8 TAVREMUL_LOCALE_RERUN=1 \
   ctest -j "$jobs" --output-on-failure \
   --timeout 600) > build/ctest-tr.log 2>&1
[ $? -eq 0 ] || { status=1; failures build/ctest-tr.log "under tr_TR.UTF-8"; }
grep -E "tests passed" build/ctest-tr.log
count build/ctest-tr.log

# One clang build of the engine serves the sanitizers and the fuzz targets: its tests run under
# AddressSanitizer and UndefinedBehaviorSanitizer, and its libFuzzer targets reuse its objects.
# -O1 keeps the sanitized tests and the fuzzing quick; line tables are enough for the reports.
stage "engine tests with AddressSanitizer and UndefinedBehaviorSanitizer"
sanitize_flags="-O1 -gline-tables-only"
sanitized_build=0
if CC=clang CXX=clang++ build build-asan -DCMAKE_BUILD_TYPE=Debug \
     -DCMAKE_C_FLAGS_DEBUG="$sanitize_flags" -DCMAKE_CXX_FLAGS_DEBUG="$sanitize_flags" \
     -DTAVREMUL_SANITIZE=ON -DTAVREMUL_FUZZ=ON -DTAVREMUL_ENGINE_ONLY=ON \
     -DTAVREMUL_BENCH=OFF -DTAVREMUL_WERROR=ON; then
  sanitized_build=1
  costs build-asan
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
     ctest -j "$jobs" --output-on-failure --timeout 900) > build-asan/ctest.log 2>&1
  [ $? -eq 0 ] || { status=1; failures build-asan/ctest.log "sanitized"; }
  grep -E "tests passed" build-asan/ctest.log
  count build-asan/ctest.log
else
  echo "sanitizer build failed"; status=1; failed=$((failed + 1))
fi

stage "fuzz targets (${fuzz_seconds}s each)"
if [ "$sanitized_build" -eq 1 ]; then
  # The targets run side by side, as many at a time as there are cores.
  fuzzlogs=$(mktemp -d)
  running=0
  for exe in build-asan/tests/fuzz/fuzz_*; do
    [ -x "$exe" ] || continue
    name=${exe##*/fuzz_}
    if [ "$running" -ge "$jobs" ]; then wait -n; running=$((running - 1)); fi
    (
      work=$(mktemp -d)
      if "$exe" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
           -print_final_stats=0 "$work" "tests/fuzz/corpus/$name" > "$fuzzlogs/$name.log" 2>&1; then
        touch "$fuzzlogs/$name.ok"
      fi
      rm -rf "$work"
    ) &
    running=$((running + 1))
  done
  wait
  for log in "$fuzzlogs"/*.log; do
    [ -e "$log" ] || continue
    name=$(basename "$log" .log)
    if [ -e "$fuzzlogs/$name.ok" ]; then
      echo "fuzz $name: ok"; passed=$((passed + 1))
    else
      echo "fuzz $name: FAILED"; tail -n 60 "$log"; failed=$((failed + 1)); status=1
    fi
  done
  rm -rf "$fuzzlogs"
else
  echo "fuzz targets not built"; status=1; failed=$((failed + 1))
fi

stage "summary"
if [ -s "$failed_names" ]; then echo "failed tests:"; sed 's/^/  /' "$failed_names"; fi
rm -f "$failed_names"
echo "tests: $passed passed, $failed failed"
exit $status
