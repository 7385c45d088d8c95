#!/bin/sh
# Reads 5,000 ConfigMaps from the stand-in API server in pages of 500, with our
# client and with kubectl (`get -o json`, the same page size), side by side.
#   run.sh STANDIN LIST WORKDIR
set -eu
standin=$1 ours=$2 dir=$3
command -v hyperfine >/dev/null || { echo "needs hyperfine" >&2; exit 2; }
command -v kubectl >/dev/null || { echo "needs kubectl" >&2; exit 2; }
. "$(dirname "$0")/../standin.sh"
start_standin "$standin" "$dir" --config-maps 5000 --namespace bulk
test "$("$ours" "$dir/kubeconfig" bulk 500 | grep -c '"kind": "ConfigMap"')" -eq 5000
HOME=$dir/home hyperfine --warmup 2 --runs 15 \
  -n velmora "$ours $dir/kubeconfig bulk 500 > /dev/null" \
  -n kubectl "kubectl --kubeconfig $dir/kubeconfig get configmaps -n bulk -o json --chunk-size=500 > /dev/null"
