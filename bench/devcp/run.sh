#!/bin/sh
# A small project brought up on a local dev control plane and torn down again
# (`project run` then `project stop`: node, registry, certificates, chart,
# sideload, Configuration, kubeconfig), beside the docker CLI making and
# removing the same two containers on the same network, waiting for the
# node's kubeconfig as the layer does. Both against a daemon of the script's
# own. Usage: run.sh DEVCP_BENCH VELMORA WORKDIR
set -eu
bench=$1 velmora=$2 work=$3
mkdir -p "$work/proj/apis" "$work/home" "$work/tmp"
cat > "$work/proj/velmora-project.yaml" <<'YAML'
apiVersion: dev.velmora.io/v1alpha1
kind: Project
metadata:
  name: bench
spec:
  repository: velmora.test/org/bench
YAML

. "$(dirname "$0")/../dockerd.sh"
start_dockerd
export HOME="$work/home" TMPDIR="$work/tmp"
"$bench" prepare

node=images.velmora.test/node:1
registry=images.velmora.test/registry:1
cat > "$work/docker-cycle.sh" <<CYCLE
set -e
docker network inspect kind > /dev/null 2>&1 || docker network create kind > /dev/null
docker create --name peer-control-plane --network kind -p 127.0.0.1::6443 \
  -l io.x-k8s.kind.cluster=peer -l io.x-k8s.kind.role=control-plane $node > /dev/null
mkdir -p "$work/peer/kind" "$work/peer/data"
printf 'kind: Cluster\n' > "$work/peer/kind/config.yaml"
docker cp "$work/peer/kind" peer-control-plane:/ > /dev/null
docker start peer-control-plane > /dev/null
until docker cp peer-control-plane:/etc/kubernetes/admin.conf "$work/peer/admin.conf" > /dev/null 2>&1; do sleep 0.2; done
docker run -d --name peer-registry --network kind -v "$work/peer/data:/registry-data" $registry \
  serve --dir=/registry-data --tls-cert=/c --tls-key=/k > /dev/null
docker rm -f peer-control-plane peer-registry > /dev/null
CYCLE

hyperfine --warmup 1 --runs 10 --export-markdown "$work/run.md" \
  -n 'velmora project run + stop' "'$bench' cycle '$velmora' '$work/proj/velmora-project.yaml' '$work/registry'" \
  -n 'docker CLI, same containers' "sh '$work/docker-cycle.sh'"
# Neither left a container behind.
[ -z "$(docker ps -aq)" ]
