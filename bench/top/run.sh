#!/bin/sh
# cluster top over an installation with 50 provider pods (53 pods of the
# product, 55 in the namespace) beside kubectl top pod of the same namespace,
# and version beside kubectl reading the same deployments, all against the
# stand-in API server. Usage: run.sh STANDIN VELMORA WORKDIR
set -eu
standin=$1 velmora=$2 dir=$3
command -v hyperfine >/dev/null || { echo "needs hyperfine" >&2; exit 2; }
command -v kubectl >/dev/null || { echo "needs kubectl" >&2; exit 2; }
. "$(dirname "$0")/../standin.sh"
start_standin "$standin" "$dir" --control-plane 50
export HOME="$dir/home" KUBECONFIG="$dir/kubeconfig"
test "$("$velmora" cluster top | wc -l)" -eq 54
test "$(kubectl top pod -n velmora-system --no-headers | wc -l)" -eq 55
hyperfine --warmup 2 --runs 15 \
  -n "velmora cluster top" "$velmora cluster top > /dev/null" \
  -n "kubectl top pod" "kubectl top pod -n velmora-system > /dev/null" \
  -n "velmora version" "$velmora version > /dev/null" \
  -n "kubectl get deployments -l app=velmora" "kubectl get deployments -A -l app=velmora -o name > /dev/null"
