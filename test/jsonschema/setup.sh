#!/bin/sh
# Installs the npm packages the JSON Schema tests and benchmark compare with
# into DIR (see ../npm/install.sh): ajv, which compiles the generated schemas
# and validates samples, and @openapi-contrib/openapi-schema-to-json-schema,
# the converter the benchmark runs beside ours.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
exec sh "$here/../npm/install.sh" "$1" jsonschema-peers ajv@8.17.1 \
  @openapi-contrib/openapi-schema-to-json-schema@5.1.0
