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
rm -f "$dir/hold" "$dir/ready"
mkfifo "$dir/hold"
"$standin" --dir "$dir" < "$dir/hold" > "$dir/ready" &
server=$!
exec 9> "$dir/hold"
trap 'exec 9>&-; wait $server 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  grep -q ready "$dir/ready" 2>/dev/null && break
  sleep 0.1
done
grep -q ready "$dir/ready" || { echo "the stand-in did not start" >&2; exit 1; }
"$ours" prepare "$dir"
"$ours" install "$dir/kubeconfig" "$dir"
"$tmplref" execute < "$dir/render.json" | grep -q '"out"'
hyperfine --warmup 2 --runs 20 \
  -n velmora-install "$ours install $dir/kubeconfig $dir" \
  -n velmora-render "$ours render $dir > $dir/ours.out" \
  -n go-render "$tmplref execute < $dir/render.json > $dir/go.out"
