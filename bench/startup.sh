#!/usr/bin/env bash
# Start-up cost: `velmora --help` (and a command's help page, and a short
# command) against a process that does nothing, side by side, with hyperfine
# (Debian package `hyperfine`): its summary gives how many times the tool's
# start takes that of /bin/true. Then the page faults and the
# peak memory of each, the median of 21 runs of /usr/bin/time (Debian package
# `time`).
#   bench/startup.sh [path/to/velmora]
set -euo pipefail
bin=${1:-"$(dirname "$0")/../build/velmora"}
command -v hyperfine >/dev/null || { echo "needs hyperfine: apt-get install -y hyperfine" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time: apt-get install -y time" >&2; exit 2; }
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_CONFIG_HOME= VELMORA_CONFIG=
hyperfine -N --warmup 20 --runs 300 \
  "/bin/true" "$bin --help" "$bin vpkg build --help" "$bin config view"
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
for cmd in "/bin/true" "$bin --help" "$bin vpkg build --help" "$bin config view"; do
  faults=$(for _ in $(seq 21); do /usr/bin/time -f '%R' $cmd 2>&1 >/dev/null | tail -1; done | median)
  rss=$(for _ in $(seq 21); do /usr/bin/time -f '%M' $cmd 2>&1 >/dev/null | tail -1; done | median)
  printf '%-40s %5s page faults %7s KiB peak memory\n' "$cmd" "$faults" "$rss"
done
