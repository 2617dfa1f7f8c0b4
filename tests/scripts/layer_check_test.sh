#!/usr/bin/env bash
# layer_check_test.sh PYTHON SOURCE_DIR: the layer check passes on a copy of
# the tree and fails, naming the fault, once an upward include or a module
# without a table row is planted in it.
set -euo pipefail
python=$1 src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/docs"
cp -r "$src/src" "$src/proto" "$work/"
cp "$src/docs/ARCHITECTURE.md" "$work/docs/"
check() { "$python" "$src/scripts/check-layers.py" --root "$work"; }

check >/dev/null

# base (layer 0) includes the serving layer (layer 5).
cp "$work/src/base/error.cc" "$work/error.cc.orig"
echo '#include "plugin/serve.h"' >>"$work/src/base/error.cc"
if out=$(check); then echo "upward include passed: $out"; exit 1; fi
grep -q 'src/base/error.cc:.*includes "plugin/serve.h" of src/plugin/ (layer 5) from src/base/ (layer 0)' <<<"$out" ||
  { echo "unexpected output: $out"; exit 1; }
cp "$work/error.cc.orig" "$work/src/base/error.cc"

# A new module folder that the table does not list.
mkdir "$work/src/newmod" && touch "$work/src/newmod/CMakeLists.txt"
if out=$(check); then echo "unlisted module passed: $out"; exit 1; fi
grep -q '^src/newmod/: a module without a row' <<<"$out" || { echo "unexpected output: $out"; exit 1; }
echo "layer check refuses both planted faults"
