#!/usr/bin/env bash
# The whole test suite, from a fresh Debian 12 machine: installs what is
# needed, builds the normal and the sanitizer (ASan+UBSan) configurations,
# starts a throwaway PostgreSQL, runs every test in both, then the tests
# labelled "tsan" under ThreadSanitizer, and leaves nothing running.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${KV_JOBS:-$(nproc)}

bash scripts/install-deps.sh
(cd tests/interop && npm ci --no-audit --no-fund --loglevel=error)

export CCACHE_DIR=${CCACHE_DIR:-$root/.cache/ccache}
build() {  # build DIR [cmake options...]
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}
build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
build build-asan -DCMAKE_BUILD_TYPE=Debug -DKV_SANITIZE=address -DKV_BUILD_BENCHMARKS=OFF
build build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_SANITIZE=thread -DKV_BUILD_BENCHMARKS=OFF

pgdir=$(mktemp -d /tmp/kv-pg.XXXXXX)
cleanup() { bash scripts/pg-throwaway.sh destroy "$pgdir" || true; }
trap cleanup EXIT
bash scripts/pg-throwaway.sh start "$pgdir"
# shellcheck disable=SC1091
. "$pgdir/env"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600
ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 900
ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 900 -L tsan

# Short fuzzing runs of the parsers of outside input (clang + libFuzzer).
for target in frame-json macros; do
  bash scripts/fuzz.sh "$target" "${KV_FUZZ_SECONDS:-30}"
done
echo "all tests passed"
