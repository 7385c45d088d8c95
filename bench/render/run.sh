#!/bin/sh
# A render response of 1,000 composed resources printed as the render's YAML
# stream (decode, conversion, condition times, sort, YAML), side by side with
# the Go YAML reference printing the same documents from their JSON, after
# checking that both print the same bytes.
#   run.sh GEN PRINT YAMLREF WORKDIR
set -eu
gen=$1 ours=$2 ref=$3 dir=$4
command -v hyperfine >/dev/null || { echo "needs hyperfine" >&2; exit 2; }
mkdir -p "$dir"
"$gen" 1000 "$dir"
"$ours" "$dir/response.bin" > "$dir/ours.yaml"
"$ref" -in json-batch -out yaml < "$dir/documents.json" > "$dir/go.yaml"
cmp "$dir/ours.yaml" "$dir/go.yaml"
hyperfine --warmup 2 --runs 20 \
  -n velmora "$ours $dir/response.bin > /dev/null" \
  -n go-reference "$ref -in json-batch -out yaml < $dir/documents.json > /dev/null"
