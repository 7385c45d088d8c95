#!/bin/sh
# The tree of a claim with 1,000 objects in all (a claim, composites of fan-out
# 10, managed resources at the leaves) from the stand-in API server, side by
# side with kubectl reading the same 1,000 objects as YAML in one request:
#  - the tree loaded and printed by the library with no request budget (as
#    table and as YAML), and with the budget `resource trace` gives itself
#    (20 requests a second, bursts of 30): what the budget costs;
#  - `velmora resource trace` itself, which keeps that budget, as table and as
#    YAML.
# Usage: run.sh STANDIN TREE VELMORA WORKDIR
set -eu
standin=$1 ours=$2 velmora=$3 dir=$4
command -v hyperfine >/dev/null || { echo "needs hyperfine" >&2; exit 2; }
command -v kubectl >/dev/null || { echo "needs kubectl" >&2; exit 2; }
. "$(dirname "$0")/../standin.sh"
start_standin "$standin" "$dir" --resource-tree 1000 --namespace team
export HOME="$dir/home" KUBECONFIG="$dir/kubeconfig"
# Every side sees every object: 1,000 rows under the header, 1,000 names.
test "$("$ours" "$dir/kubeconfig" team tree 5 default | wc -l)" -eq 1001
test "$("$velmora" resource trace network tree -n team | wc -l)" -eq 1001
test "$(kubectl get networks,xnetworks,subnets -A -o name | wc -l)" -eq 1000
hyperfine --warmup 2 --runs 15 \
  -n "velmora tree, 5 workers, table" "$ours $dir/kubeconfig team tree 5 default > /dev/null" \
  -n "velmora tree, 16 workers, yaml" "$ours $dir/kubeconfig team tree 16 yaml > /dev/null" \
  -n "kubectl get -o yaml" "kubectl get networks,xnetworks,subnets -A -o yaml > /dev/null"
# About (1000 - 30) / 20 = 48.5 seconds a run, whatever else is done.
hyperfine --runs 3 \
  -n "velmora tree, 5 workers, table, 20/s burst 30" "$ours $dir/kubeconfig team tree 5 default 20 30 > /dev/null" \
  -n "velmora resource trace, table" "$velmora resource trace network tree -n team > /dev/null" \
  -n "velmora resource trace -o yaml" "$velmora resource trace network tree -n team -o yaml > /dev/null"
