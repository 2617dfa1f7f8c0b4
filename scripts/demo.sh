#!/usr/bin/env bash
# The main job: installs what is needed, builds the plugin and shows it at work.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
./build/src/plugin/korvane-islemark-datasource -buildinfo
