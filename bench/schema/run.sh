#!/bin/sh
# 5,000 resources against 500 CRDs: `velmora resource validate` (all cores,
# then one) beside python3-jsonschema and ajv on the same schemas.
#   bench/schema/run.sh BUILD_DIR
# ajv and js-yaml are installed from the npm registry into BUILD_DIR/schema-peers
# on the first run. Each command prints its summary line; hyperfine times them.
set -eu
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
data="$build/schema-bench"
peers="$build/schema-peers"
python3 "$here/gen.py" "$data" 500 5000
if [ ! -d "$peers/node_modules/ajv" ]; then
  mkdir -p "$peers"
  npm install --prefix "$peers" --no-save --silent ajv@8 js-yaml@4
fi
velmora="$build/velmora resource validate $data/crds.yaml $data/resources.yaml --cache-dir $data/cache --skip-success-results"
py="/usr/bin/python3 $here/py_validate.py $data/schemas.json $data/resources.yaml"
ajv="node $here/ajv_validate.mjs $peers $data/schemas.json $data/resources.yaml"
$velmora | tail -1 || true
$py
$ajv
hyperfine -w 1 -r 5 -i \
  "$velmora" \
  "taskset -c 0 $velmora" \
  "$py" \
  "$ajv"
