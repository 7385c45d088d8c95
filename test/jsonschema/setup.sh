#!/bin/sh
# Installs the npm packages the JSON Schema tests and benchmark compare with
# into DIR (a build directory, never committed): ajv, which compiles the
# generated schemas and validates samples, and
# @openapi-contrib/openapi-schema-to-json-schema, the converter the benchmark
# runs beside ours. Does nothing when DIR is already set up. Exits 0 with
# DIR/unavailable written when the npm registry cannot be reached, so that the
# tests that need it can say why they skip.
set -eu
dir=$1
mkdir -p "$dir"
if [ -d "$dir/node_modules/ajv" ] && [ -d "$dir/node_modules/@openapi-contrib/openapi-schema-to-json-schema" ]; then
  exit 0
fi
rm -f "$dir/unavailable"
if ! command -v npm >/dev/null 2>&1 || ! command -v node >/dev/null 2>&1; then
  echo "node or npm is not installed" > "$dir/unavailable"
  exit 0
fi
cd "$dir"
[ -f package.json ] || printf '{"name":"jsonschema-peers","private":true,"type":"module"}\n' > package.json
if ! npm install --no-audit --no-fund --silent ajv@8.17.1 @openapi-contrib/openapi-schema-to-json-schema@5.1.0 \
    > npm.log 2>&1; then
  echo "npm install failed (see $dir/npm.log)" > "$dir/unavailable"
  exit 0
fi
