#!/bin/sh
# A cached chart install (render, release record, CRDs, server-side apply of
# 31 objects into the stand-in API server, the record updated) beside the Go
# reference program rendering the same chart's templates on the same data;
# our rendering alone runs beside them too.
#   run.sh STANDIN INSTALL TMPLREF WORKDIR
set -eu
standin=$1 ours=$2 tmplref=$3 dir=$4
command -v hyperfine >/dev/null || { echo "needs hyperfine" >&2; exit 2; }
mkdir -p "$dir"
. "$(dirname "$0")/../standin.sh"
start_standin "$standin" "$dir"
"$ours" prepare "$dir"
"$ours" install "$dir/kubeconfig" "$dir"
"$tmplref" execute < "$dir/render.json" | grep -q '"out"'
hyperfine --warmup 2 --runs 20 \
  -n velmora-install "$ours install $dir/kubeconfig $dir" \
  -n velmora-render "$ours render $dir > $dir/ours.out" \
  -n go-render "$tmplref execute < $dir/render.json > $dir/go.out"
