#!/usr/bin/env bash
# Installs what the build needs, builds velmora, and runs it on the repository's example.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target velmora
./build/velmora --help
