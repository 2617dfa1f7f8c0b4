#!/usr/bin/env bash
# Runs clang-tidy (the checks of .clang-tidy) on the C++ sources changed
# since BASE, using the compile commands of a configured tree.
#
#   scripts/tidy.sh [BASE]        (default main)
#
# Environment: TIDY_BUILD (the tree with compile_commands.json, default
# build), CLANG_TIDY (default clang-tidy-14, then clang-tidy), KV_JOBS
# (parallel runs, default the number of processors). Headers below src/ are
# checked through the sources that include them. Prints the findings; exits
# non-zero only when clang-tidy itself fails to run.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
base="${1:-main}"
build="${TIDY_BUILD:-build}"
tidy="${CLANG_TIDY:-}"
if [[ -z "$tidy" ]]; then
  if command -v clang-tidy-14 >/dev/null; then tidy=clang-tidy-14; else tidy=clang-tidy; fi
fi
if [[ ! -f "$build/compile_commands.json" ]]; then
  echo "no $build/compile_commands.json: configure the tree first (or set TIDY_BUILD)" >&2
  exit 2
fi
mapfile -t files < <(git diff --name-only --diff-filter=d "$base" -- '*.cc' | grep -v '_fuzz\.cc$' || true)
if [[ ${#files[@]} -eq 0 ]]; then
  echo "no changed C++ sources since $base"
  exit 0
fi
echo "clang-tidy on ${#files[@]} file(s) changed since $base ..."
printf '%s\n' "${files[@]}" | xargs -P "${KV_JOBS:-$(nproc)}" -n 1 "$tidy" -p "$build" --quiet --header-filter="^$root/src/"
