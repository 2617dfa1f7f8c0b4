#!/usr/bin/env bash
# Builds fuzz targets with clang (libFuzzer + AddressSanitizer +
# UndefinedBehaviorSanitizer) in a CMake tree configured with KV_FUZZ=ON, and
# runs each for a while on a copy of its checked-in corpus.
#
#   scripts/fuzz.sh TARGET|all [seconds]      (default 60 per target)
#
# Targets (cmake/Fuzz.cmake): frame-json (the frame JSON reader), macros (the
# macro engine), query (the query JSON reader), text-decode (the PostgreSQL
# text value decoder), binary-decode (the binary value decoders and the
# statement scan), mux (the stream multiplexer's frame reader), socks (the
# SOCKS5 client's reply reading).
#
# Environment: CLANGXX (default clang++-14, then clang++), FUZZ_BUILD (the
# CMake tree, default build-fuzz in the source folder, kept for the next
# run), FUZZ_WORK (corpus and artifact folder, default a fresh temporary one,
# removed afterwards unless given or a failure was found), KV_JOBS (parallel
# compiles, default the number of processors). Exits non-zero when a fuzzer
# finds a crash, a leak or a time-out; the reproducer is then left in the
# work folder.
set -euo pipefail

target="${1:-}"
seconds="${2:-60}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [[ -z "$target" ]]; then
  echo "usage: scripts/fuzz.sh frame-json|macros|query|text-decode|binary-decode|mux|socks|all [seconds]" >&2
  exit 2
fi
cxx="${CLANGXX:-}"
if [[ -z "$cxx" ]]; then
  if command -v clang++-14 >/dev/null; then cxx=clang++-14; else cxx=clang++; fi
fi
cc="${cxx/clang++/clang}"

build="${FUZZ_BUILD:-$root/build-fuzz}"
cmake -S "$root" -B "$build" -G Ninja -DKV_FUZZ=ON -DKV_WERROR=OFF -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" >/dev/null

declare -A corpus max_len
names=()
while read -r name dir len; do
  names+=("$name")
  corpus[$name]=$dir
  max_len[$name]=$len
done <"$build/fuzz_targets.txt"
if [[ "$target" == all ]]; then
  targets=("${names[@]}")
elif [[ -n "${corpus[$target]:-}" ]]; then
  targets=("$target")
else
  echo "unknown fuzz target $target (known: ${names[*]})" >&2
  exit 2
fi

echo "building ${targets[*]} with $cxx ..."
cmake --build "$build" -j "${KV_JOBS:-$(nproc)}" --target "${targets[@]/#/fuzz-}"

keep_work=1
work="${FUZZ_WORK:-}"
if [[ -z "$work" ]]; then
  work="$(mktemp -d)"
  keep_work=0
fi
found=0
cleanup() { if [[ $keep_work == 0 && $found == 0 ]]; then rm -rf "$work"; fi; }
trap cleanup EXIT

for t in "${targets[@]}"; do
  mkdir -p "$work/$t/corpus" "$work/$t/artifacts"
  cp "${corpus[$t]}"/* "$work/$t/corpus/"
  echo "fuzzing $t for ${seconds}s in $work/$t ..."
  found=1
  "$build/fuzz-$t" -max_total_time="$seconds" -max_len="${max_len[$t]}" -rss_limit_mb=2048 -timeout=10 \
    -artifact_prefix="$work/$t/artifacts/" -print_final_stats=1 "$work/$t/corpus"
  found=0
  echo "$t: no failure found"
done
