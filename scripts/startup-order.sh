#!/usr/bin/env bash
# Writes cmd/velmora/startup.order: the functions of `velmora` that its start
# runs (help pages, a usage error, a completion answer, `config view`), which
# the link lays out side by side so that a start touches few pages of code
# (cmd/velmora/CMakeLists.txt). The list only orders code: a stale one costs
# speed, never correctness. Run it again when start-up code has changed much,
# on a binary built with the file as it is (valgrind's callgrind, Debian
# package `valgrind`, lists the functions run):
#   scripts/startup-order.sh [path/to/velmora ...]
# With several binaries (say a Release and a Check build) the list is their
# union: the first binary's functions, then those only the next one runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -gt 0 ] || set -- "$root/build/velmora"
command -v valgrind >/dev/null || { echo "needs valgrind: apt-get install -y valgrind" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/home"
export HOME=$work/home XDG_CONFIG_HOME= VELMORA_CONFIG= COMP_LINE=
n=0
: >"$work/all"
for bin in "$@"; do
  bin=$(realpath "$bin")
  for args in "--help" "vpkg --help" "vpkg build --help" "project --help" "--bogus" \
      "config view" "completion:velmora vpkg b"; do
    n=$((n + 1))
    if [[ $args == completion:* ]]; then
      (cd "$work" && COMP_LINE=${args#completion:} valgrind --tool=callgrind --demangle=no \
        --compress-strings=no --callgrind-out-file="$work/run.$n" "$bin" >/dev/null 2>&1) || true
    else
      # shellcheck disable=SC2086
      (cd "$work" && valgrind --tool=callgrind --demangle=no --compress-strings=no \
        --callgrind-out-file="$work/run.$n" "$bin" $args >/dev/null 2>&1) || true
    fi
    # The functions with instructions of their own in the tool's object that
    # no run before ran: each run's code lies together, the first's first,
    # sorted, so that a list written again changes only where the code did.
    awk -v self="$bin" '
      /^ob=/ { ob = substr($0, 4) }
      /^fn=/ { name = substr($0, 4)
               if (ob == self && name !~ /^0x/) print name }
    ' "$work/run.$n" | LC_ALL=C sort -u >"$work/this"
    grep -vxF -f "$work/all" "$work/this" >"$work/new" || true
    cat "$work/new" >>"$work/all"
  done
done
cp "$work/all" "$root/cmd/velmora/startup.order"
echo "$(wc -l <"$root/cmd/velmora/startup.order") functions in cmd/velmora/startup.order" >&2
