#!/usr/bin/env bash
# Installs what the build needs, builds velmora, and builds the repository's example package
# (examples/package) into a .vpkg file beside it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target velmora
./build/velmora vpkg build -f examples/package -e examples/package/examples --verbose
