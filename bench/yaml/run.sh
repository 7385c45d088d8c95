#!/bin/sh
# Times our round trip of a generated 20 MB stream against the Go reference
# program on the same file, after checking that both write the same bytes.
#   run.sh GEN ROUNDTRIP YAMLREF WORKDIR
set -eu
gen=$1 ours=$2 ref=$3 dir=$4
input=$dir/crds.yaml
"$gen" 20 > "$input"
"$ours" "$input" > "$dir/ours.yaml"
"$ref" -in yaml-stream -out yaml < "$input" > "$dir/go.yaml"
cmp "$dir/ours.yaml" "$dir/go.yaml"
hyperfine --warmup 1 --runs 7 \
  -n velmora "$ours $input > /dev/null" \
  -n go-reference "$ref -in yaml-stream -out yaml < $input > /dev/null"
