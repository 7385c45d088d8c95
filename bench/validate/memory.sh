#!/bin/sh
# Peak memory of `velmora resource validate` over 5,000 and 40,000 resources
# of 20 CRDs with CEL rules (gen_rules.py), beside the Go reference validator
# (test/goref/openapiref, one case per line) and python3-jsonschema
# (bench/schema/py_validate.py) on the same schemas and resources. The three
# run in turn, RUNS times (5 unless given); each line gives the median peak
# resident size with the smallest and largest, and velmora's last line its
# growth per resource from the smaller size to the larger.
#   bench/validate/memory.sh VELMORA OPENAPIREF WORKDIR [RUNS]
set -eu
velmora=$1 ref=$2 work=$3 runs=${4:-5}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work"
peak() { # the peak resident size in KiB of the command line "$@"
  /usr/bin/time -f %M -o "$work/time.txt" "$@" > /dev/null 2>&1 || true
  tail -1 "$work/time.txt"
}
summary() { # NAME VALUES...: the median, smallest and largest of the values
  name=$1
  shift
  printf '%s\n' "$@" | sort -n | awk -v name="$name" '{v[NR] = $1}
    END {printf "%-40s median %6.1f MiB (%.1f to %.1f)\n", name, v[int((NR + 1) / 2)] / 1024,
         v[1] / 1024, v[NR] / 1024}'
}
median() { printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
for count in 5000 40000; do
  data="$work/memory-$count"
  [ -f "$data/cases.jsonl" ] || python3 "$here/gen_rules.py" "$data" "$count"
  # The core image's schemas are taken as cached (an empty entry), so the
  # run reads no network.
  mkdir -p "$data/cache/bench.invalid/velmora/velmora@v0"
  : > "$data/cache/bench.invalid/velmora/velmora@v0/package.yaml"
  ours= go= py=
  i=0
  while [ $i -lt "$runs" ]; do
    ours="$ours $(peak "$velmora" resource validate "$data/crds.yaml" "$data/resources.yaml" \
      --cache-dir "$data/cache" --velmora-image bench.invalid/velmora/velmora:v0)"
    go="$go $(peak sh -c "'$ref' < '$data/cases.jsonl'")"
    py="$py $(peak /usr/bin/python3 "$here/../schema/py_validate.py" "$data/schemas.json" \
      "$data/resources.yaml")"
    i=$((i + 1))
  done
  # shellcheck disable=SC2086
  summary "velmora resource validate, $count" $ours
  # shellcheck disable=SC2086
  summary "Go reference validator, $count" $go
  # shellcheck disable=SC2086
  summary "python3-jsonschema, $count" $py
  # shellcheck disable=SC2086
  eval "median_$count=$(median $ours)"
done
# shellcheck disable=SC2154
awk -v a="$median_5000" -v b="$median_40000" \
  'BEGIN {printf "velmora growth: %.2f KiB per resource\n", (b - a) / 35000}'
