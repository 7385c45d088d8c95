#!/bin/sh
# Installs the two npm packages the CEL tests and benchmark compare with into
# DIR (a build directory, never committed) and writes DIR/conformance.jsonl,
# one conformance case a line. Does nothing when DIR is already set up. Exits 0
# with DIR/unavailable written when the npm registry cannot be reached, so
# that the tests that need it can say why they skip.
set -eu
dir=$1
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$dir"
if [ -f "$dir/conformance.jsonl" ] && [ -d "$dir/node_modules/@bufbuild/cel" ]; then
  exit 0
fi
rm -f "$dir/unavailable"
if ! command -v npm >/dev/null 2>&1 || ! command -v node >/dev/null 2>&1; then
  echo "node or npm is not installed" > "$dir/unavailable"
  exit 0
fi
cd "$dir"
[ -f package.json ] || printf '{"name":"cel-peers","private":true,"type":"module"}\n' > package.json
if ! npm install --no-audit --no-fund --silent @bufbuild/cel@0.6.1 @bufbuild/cel-spec@0.6.1 \
    > npm.log 2>&1; then
  echo "npm install failed (see $dir/npm.log)" > "$dir/unavailable"
  exit 0
fi
node "$here/extract_conformance.mjs" "$dir" > conformance.jsonl.tmp
mv conformance.jsonl.tmp conformance.jsonl
