#!/bin/sh
# Reads 5,000 ConfigMaps from the stand-in API server in pages of 500, with our
# client and with kubectl (`get -o json`, the same page size), side by side.
#   run.sh STANDIN LIST WORKDIR
set -eu
standin=$1 ours=$2 dir=$3
command -v hyperfine >/dev/null || { echo "needs hyperfine" >&2; exit 2; }
command -v kubectl >/dev/null || { echo "needs kubectl" >&2; exit 2; }
mkdir -p "$dir/home"
rm -f "$dir/hold" "$dir/ready"
mkfifo "$dir/hold"
# The server lives while the fifo is held open for writing.
"$standin" --dir "$dir" --config-maps 5000 --namespace bulk < "$dir/hold" > "$dir/ready" &
server=$!
exec 9> "$dir/hold"
trap 'exec 9>&-; wait $server 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  grep -q ready "$dir/ready" 2>/dev/null && break
  sleep 0.1
done
grep -q ready "$dir/ready" || { echo "the stand-in did not start" >&2; exit 1; }
test "$("$ours" "$dir/kubeconfig" bulk 500 | grep -c '"kind": "ConfigMap"')" -eq 5000
HOME=$dir/home hyperfine --warmup 2 --runs 15 \
  -n velmora "$ours $dir/kubeconfig bulk 500 > /dev/null" \
  -n kubectl "kubectl --kubeconfig $dir/kubeconfig get configmaps -n bulk -o json --chunk-size=500 > /dev/null"
