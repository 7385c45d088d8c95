#!/bin/sh
# Installs the two npm packages the CEL tests and benchmark compare with into
# DIR (see ../npm/install.sh) and writes DIR/conformance.jsonl, one conformance
# case a line. Does nothing when DIR is already set up; leaves DIR/unavailable
# saying why when the packages cannot be had.
set -eu
dir=$1
here=$(cd "$(dirname "$0")" && pwd)
sh "$here/../npm/install.sh" "$dir" cel-peers @bufbuild/cel@0.6.1 @bufbuild/cel-spec@0.6.1
if [ -f "$dir/unavailable" ] || [ -f "$dir/conformance.jsonl" ]; then
  exit 0
fi
node "$here/extract_conformance.mjs" "$dir" > "$dir/conformance.jsonl.tmp"
mv "$dir/conformance.jsonl.tmp" "$dir/conformance.jsonl"
