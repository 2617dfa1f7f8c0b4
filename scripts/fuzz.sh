#!/usr/bin/env bash
# Builds one fuzz target with clang (libFuzzer + AddressSanitizer +
# UndefinedBehaviorSanitizer) and runs it for a while on a copy of its
# checked-in corpus.
#
#   scripts/fuzz.sh TARGET [seconds]      (default 60)
#
# Targets: frame-json (the frame JSON reader), macros (the macro engine),
# query (the query JSON reader).
#
# Environment: CLANGXX (default clang++-14, then clang++), FUZZ_WORK (build and
# corpus directory, default a fresh temporary one, removed afterwards unless
# given). Exits non-zero when the fuzzer finds a crash, a leak or a time-out;
# the reproducer is then left in the work directory.
set -euo pipefail

target="${1:-}"
seconds="${2:-60}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
case "$target" in
  frame-json)
    entry="$root/src/data/json/frame_json_fuzz.cc"
    corpus="$root/tests/data/json/frame_json_corpus"
    max_len=65536
    sources=("$root"/src/base/*.cc "$root"/src/data/*.cc "$root"/src/data/json/json_internal.cc
             "$root"/src/data/json/frame_json.cc "$root"/src/data/json/frame_json_read.cc
             "$root"/src/data/arrow/ipc.cc "$root"/src/data/arrow/arrow.cc)
    libs=(-lfmt -lpthread)
    ;;
  macros|query)
    entry="$root/src/sqlutil/${target}_fuzz.cc"
    corpus="$root/tests/sqlutil/${target}_corpus"
    max_len=16384
    sources=("$root"/src/base/*.cc "$root"/src/status/*.cc "$root"/src/sql/*.cc
             "$root"/src/sqlutil/text.cc "$root"/src/sqlutil/query.cc "$root"/src/sqlutil/macros.cc)
    read -r -a libs <<<"$(pkg-config --libs re2) -lfmt -lpthread"
    ;;
  *)
    echo "usage: scripts/fuzz.sh frame-json|macros|query [seconds]" >&2
    exit 2
    ;;
esac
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

echo "building $target with $cxx ..."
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
"$cxx" "${flags[@]}" -fsanitize=fuzzer "$entry" "${objs[@]}" "${libs[@]}" -o "$work/fuzz"

cp "$corpus"/* "$work/corpus/"
echo "fuzzing $target for ${seconds}s in $work ..."
found=1
"$work/fuzz" -max_total_time="$seconds" -max_len="$max_len" -rss_limit_mb=2048 -timeout=10 \
  -artifact_prefix="$work/artifacts/" -print_final_stats=1 "$work/corpus"
found=0
echo "no failure found"
