#!/bin/sh
# Peak memory of `dependency add` of a provider package of 100 and of 200 CRD
# files (bench/openapi/make_crds.py's, two versions each) from a
# docker-registry on 127.0.0.1 into a fresh project and package cache, with
# the bindings of all four languages (KCL and Python through the stand-in
# tool images in a Docker daemon of the script's own). Each size runs RUNS
# times (5 unless given); each line gives the median peak resident size with
# the smallest and largest, and the last line the growth per CRD file.
# Usage: package.sh VELMORA DEPENDENCY_BENCH WORKDIR [RUNS]
set -eu
velmora=$1 bench=$2 work=$3 runs=${4:-5}
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work/package"
mkdir -p "$work/package"
work="$work/package"

# dockerd.sh first: its at_exit holds the registry's clean-up too, which a
# trap of the registry's own would lose to the daemon's.
. "$here/../dockerd.sh"
. "$here/../registry.sh"
start_registry "$work/registry"
start_dockerd
export HOME="$dockerd_dir/home"
mkdir -p "$HOME"
"$bench" images

for count in 100 200; do
  pkg="$work/pkg-$count"
  mkdir -p "$pkg/crds"
  printf 'apiVersion: meta.pkg.velmora.io/v1\nkind: Provider\nmetadata:\n  name: provider-crds\n' \
    > "$pkg/velmora.yaml"
  python3 "$here/../openapi/make_crds.py" "$pkg/crds" "$count"
  "$velmora" vpkg build -f "$pkg" -e "$pkg/examples" -o "$work/pkg-$count.vpkg"
  "$velmora" vpkg push -f "$work/pkg-$count.vpkg" "$host/bench/provider-crds-$count:v1.0.0"
  peaks=
  i=0
  while [ $i -lt "$runs" ]; do
    proj="$work/project"
    rm -rf "$proj" "$work/cache"
    mkdir -p "$proj"
    printf 'apiVersion: dev.velmora.io/v1alpha1\nkind: Project\nmetadata:\n  name: bench\nspec:\n  repository: %s/bench/demo\n' \
      "$host" > "$proj/velmora-project.yaml"
    /usr/bin/time -f %M -o "$work/time.txt" "$velmora" dependency add \
      -f "$proj/velmora-project.yaml" --cache-dir "$work/cache" \
      "$host/bench/provider-crds-$count:v1.0.0" > /dev/null 2> "$work/stderr.log" ||
      { cat "$work/stderr.log" >&2; exit 1; }
    [ "$(ls "$proj/schemas/json" | grep -c Kind)" -ge "$count" ]
    peaks="$peaks $(tail -1 "$work/time.txt")"
    i=$((i + 1))
  done
  # shellcheck disable=SC2086
  median=$(printf '%s\n' $peaks | sort -n | awk '{v[NR] = $1}
    END {printf "%d %.1f %.1f %.1f", v[int((NR + 1) / 2)], v[int((NR + 1) / 2)] / 1024,
         v[1] / 1024, v[NR] / 1024}')
  set -- $median
  echo "velmora dependency add, $count CRD files: median $2 MiB ($3 to $4)"
  eval "median_$count=$1"
done
# shellcheck disable=SC2154
awk -v a="$median_100" -v b="$median_200" \
  'BEGIN {printf "growth: %.2f MiB per CRD file\n", (b - a) / 1024 / 100}'
[ -z "$(docker ps -aq)" ]
