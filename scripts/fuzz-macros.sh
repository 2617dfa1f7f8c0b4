#!/usr/bin/env bash
# Builds the macro engine's fuzz target with clang (libFuzzer +
# AddressSanitizer + UndefinedBehaviorSanitizer) and runs it for a while on a
# copy of the checked-in corpus.
#
#   scripts/fuzz-macros.sh [seconds]      (default 60)
#
# FUZZ_TARGET=query runs the query JSON reader's target instead.
#
# Environment: CLANGXX (default clang++-14, then clang++), FUZZ_WORK (build and
# corpus directory, default a fresh temporary one, removed afterwards unless
# given). Exits non-zero when the fuzzer finds a crash, a leak or a time-out;
# the reproducer is then left in the work directory.
set -euo pipefail

seconds="${1:-60}"
target="${FUZZ_TARGET:-macros}"
case "$target" in
  macros|query) ;;
  *) echo "FUZZ_TARGET must be macros or query" >&2; exit 2 ;;
esac
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cxx="${CLANGXX:-}"
if [[ -z "$cxx" ]]; then
  if command -v clang++-14 >/dev/null; then cxx=clang++-14; else cxx=clang++; fi
fi

keep_work=1
work="${FUZZ_WORK:-}"
if [[ -z "$work" ]]; then
  work="$(mktemp -d)"
  keep_work=0
fi
mkdir -p "$work/obj" "$work/corpus" "$work/artifacts"
found=0
cleanup() { if [[ $keep_work == 0 && $found == 0 ]]; then rm -rf "$work"; fi; }
trap cleanup EXIT

flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined
       -I"$root/src" -DFMT_SHARED)
sources=("$root"/src/base/*.cc "$root"/src/status/*.cc "$root"/src/sql/*.cc
         "$root"/src/sqlutil/text.cc "$root"/src/sqlutil/query.cc "$root"/src/sqlutil/macros.cc)

echo "building with $cxx ..."
objs=()
pids=()
for s in "${sources[@]}"; do
  o="$work/obj/$(echo "${s#"$root"/}" | tr '/' '_').o"
  objs+=("$o")
  "$cxx" "${flags[@]}" -c "$s" -o "$o" &
  pids+=($!)
  # At most 8 compilers at a time.
  if (( ${#pids[@]} >= 8 )); then wait "${pids[0]}"; pids=("${pids[@]:1}"); fi
done
for p in "${pids[@]}"; do wait "$p"; done
"$cxx" "${flags[@]}" -fsanitize=fuzzer "$root/src/sqlutil/${target}_fuzz.cc" "${objs[@]}" \
  $(pkg-config --libs re2) -lfmt -lpthread -o "$work/${target}_fuzz"

cp "$root/tests/sqlutil/${target}_corpus/"* "$work/corpus/"
echo "fuzzing for ${seconds}s in $work ..."
found=1
"$work/${target}_fuzz" -max_total_time="$seconds" -max_len=16384 -rss_limit_mb=2048 -timeout=10 \
  -artifact_prefix="$work/artifacts/" -print_final_stats=1 "$work/corpus"
found=0
echo "no failure found"
