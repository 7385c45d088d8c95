#!/bin/sh
# The tree of a claim with 1,000 objects in all (a claim, composites of fan-out
# 10, managed resources at the leaves) from the stand-in API server: loaded and
# printed as a table and as YAML, side by side with kubectl reading the same
# 1,000 objects as YAML in one request. Usage: run.sh STANDIN TREE WORKDIR
set -eu
standin=$1 ours=$2 dir=$3
command -v hyperfine >/dev/null || { echo "needs hyperfine" >&2; exit 2; }
command -v kubectl >/dev/null || { echo "needs kubectl" >&2; exit 2; }
. "$(dirname "$0")/../standin.sh"
start_standin "$standin" "$dir" --resource-tree 1000 --namespace team
# Both sides see every object: 1,000 rows under the header, 1,000 names.
test "$("$ours" "$dir/kubeconfig" team tree 5 default | wc -l)" -eq 1001
test "$(HOME=$dir/home kubectl --kubeconfig "$dir/kubeconfig" get networks,xnetworks,subnets -A -o name | wc -l)" -eq 1000
HOME=$dir/home hyperfine --warmup 2 --runs 15 \
  -n "velmora tree, 5 workers, table" "$ours $dir/kubeconfig team tree 5 default > /dev/null" \
  -n "velmora tree, 16 workers, yaml" "$ours $dir/kubeconfig team tree 16 yaml > /dev/null" \
  -n "kubectl get -o yaml" "kubectl --kubeconfig $dir/kubeconfig get networks,xnetworks,subnets -A -o yaml > /dev/null"
