#!/usr/bin/env bash
# Installs what is missing, builds every variant and runs every test:
#   release (g++): unit, integration, e2e and benchmark smoke runs; ASan+UBSan (clang): unit, fuzz
#   and the short end-to-end run listed in tests/asan_e2e.txt; TSan (clang): the concurrency tests
#   listed in tests/tsan.txt.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs=$(nproc)

run_variant() {
  local preset=$1 labels=$2
  echo "=== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build "build/$preset" -j "$jobs"
  echo "=== $preset: tests ($labels)"
  # The skip listing below reads this run's log only, never one a previous run left.
  local log="build/$preset/Testing/Temporary/LastTest.log"
  rm -f "$log"
  local status=0
  ctest --test-dir "build/$preset" -L "$labels" --output-on-failure -j "$jobs" --timeout 600 \
    || status=$?
  # ctest counts a skipped case (a mount or privilege the machine refuses) as passed: list them.
  local skipped='^[^ ]+:[0-9]+: Skipped$'
  if grep -qsE "$skipped" "$log"; then
    echo "=== $preset: skipped cases, with their reasons"
    sed -En "/$skipped/,/^\[  SKIPPED \] /p" "$log"
  fi
  return "$status"
}

mapfile -t sources < <(git ls-files '*.h' '*.cc')
if ((${#sources[@]} > 0)); then
  clang-format-14 --dry-run --Werror "${sources[@]}" \
    || { echo "clang-format: the files above need formatting (clang-format-14 -i)"; exit 1; }
fi

run_variant release 'unit|integration|e2e|bench'
run_variant asan 'unit|fuzz|e2e'
# Only the programs listed in tests/tsan.txt are built in this variant.
run_variant tsan 'unit|integration'
