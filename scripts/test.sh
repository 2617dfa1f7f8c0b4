#!/usr/bin/env bash
# The whole test suite, from a fresh Debian 12 machine: installs what is
# needed, checks the include layering and the formatting, builds the normal
# (Release) and the sanitizer (ASan+UBSan) configurations, starts a throwaway
# PostgreSQL, runs every test in both, then the tests labelled "tsan" under
# ThreadSanitizer, then short runs of every fuzz target, and leaves nothing
# running.
#
# A skipped test fails the run: this script starts every server the tests
# need, so a skip means a test lost what it needs and proved nothing.
# KV_TEST_NO_SKIP=0 lets skips pass (a developer's machine without, say,
# Node.js).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${KV_JOBS:-$(nproc)}
export KV_TEST_NO_SKIP=${KV_TEST_NO_SKIP:-1}

bash scripts/install-deps.sh
(cd tests/interop && npm ci --no-audit --no-fund --loglevel=error)

python3 scripts/check-layers.py
git ls-files '*.h' '*.cc' | xargs clang-format --dry-run --Werror

export CCACHE_DIR=${CCACHE_DIR:-$root/.cache/ccache}
build() {  # build DIR [cmake options...]
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DKV_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}
# The normal tree is Release, the build type the plugin ships in: the tests
# run on what ships, RelWithDebInfo's -O2 still compiles in the TSan tree, and
# Debug in the ASan tree, so every build type compiles without a tree of its
# own.
build build -DCMAKE_BUILD_TYPE=Release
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
run_tests() {  # run_tests DIR [ctest options...]: fails on a failed test, and on a skipped one
  local dir=$1; shift
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@" | tee "$dir/ctest-run.log"
  if [[ $KV_TEST_NO_SKIP == 1 ]] && grep -q '^The following tests did not run:' "$dir/ctest-run.log"; then
    echo "$dir: tests were skipped; with KV_TEST_NO_SKIP=1 a skipped test is a failure" >&2
    return 1
  fi
}
run_tests build --timeout 600
run_tests build-asan --timeout 900
run_tests build-tsan --timeout 900 -L tsan

# Short fuzzing runs of every parser of outside input (clang + libFuzzer).
bash scripts/fuzz.sh all "${KV_FUZZ_SECONDS:-20}"
echo "all tests passed"
