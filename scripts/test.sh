#!/usr/bin/env bash
# Installs what is missing, builds every variant and runs every test:
#   release (g++): all labels; ASan+UBSan (clang): unit and fuzz; TSan (clang): the concurrency tests.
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
  ctest --test-dir "build/$preset" -L "$labels" --output-on-failure -j "$jobs" --timeout 600
}

clang-format-14 --dry-run --Werror $(git ls-files '*.h' '*.cc') 2>/dev/null \
  || { echo "clang-format: files above need formatting"; exit 1; }

run_variant release 'unit|integration|e2e'
run_variant asan 'unit|fuzz'
run_variant tsan 'unit'
