#!/bin/sh
# Installs npm packages into DIR (a build directory, never committed) under a
# private package.json called NAME: install.sh DIR NAME PACKAGE@VERSION...
# Does nothing when every package is already there. Exits 0 with
# DIR/unavailable written when node or npm is not installed or the npm registry
# cannot be reached, so that the tests that need the packages can say why they
# skip.
set -eu
dir=$1
name=$2
shift 2
mkdir -p "$dir"
ready=yes
for package in "$@"; do
  [ -d "$dir/node_modules/${package%@*}" ] || ready=no
done
[ "$ready" = no ] || exit 0
rm -f "$dir/unavailable"
if [ -z "$(command -v npm)" ] || [ -z "$(command -v node)" ]; then
  echo "node or npm is not installed" > "$dir/unavailable"
  exit 0
fi
cd "$dir"
[ -f package.json ] || printf '{"name":"%s","private":true,"type":"module"}\n' "$name" > package.json
if ! npm install --no-audit --no-fund --silent "$@" > npm.log 2>&1; then
  echo "npm install failed (see $dir/npm.log)" > "$dir/unavailable"
fi
