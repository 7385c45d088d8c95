#!/usr/bin/env bash
# Start-up cost: `velmora --help` against a process that does nothing, side by
# side, with hyperfine (Debian package `hyperfine`).
#   bench/startup.sh [path/to/velmora]
set -euo pipefail
bin=${1:-"$(dirname "$0")/../build/velmora"}
command -v hyperfine >/dev/null || { echo "needs hyperfine: apt-get install -y hyperfine" >&2; exit 2; }
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
HOME=$home XDG_CONFIG_HOME= VELMORA_CONFIG= hyperfine -N --warmup 20 --runs 300 \
  "/bin/true" "$bin --help" "$bin config view"
