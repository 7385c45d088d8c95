#!/bin/sh
# vpkg batch of a family of 20 small providers (5 CRDs, one example and a 1 MiB
# binary per platform each) on two 4 MiB base images read from a Docker daemon
# started here, pushed to a docker-registry on 127.0.0.1: --concurrency 1 and 8
# side by side. Every run pushes to fresh repositories, so every blob is uploaded.
# Then the same packages pushed by skopeo one at a time and eight at once: what
# the registry itself gains from eight clients.
# The registry serves TLS with a CA of its own that SSL_CERT_FILE adds to the
# system's trust store, as for a private registry. Needs root (dockerd).
# Usage: run.sh VELMORA WORKDIR
set -eu
velmora=$1 work=$2
mkdir -p "$work"
fam="$work/family"
services=""
i=0
while [ $i -lt 20 ]; do services="$services${services:+,}svc$i"; i=$((i + 1)); done

if [ ! -f "$fam/package/velmora.yaml.tmpl" ]; then
  mkdir -p "$fam/package/crds" "$fam/examples"
  printf 'apiVersion: meta.pkg.velmora.io/v1\nkind: Provider\nmetadata:\n  name: {{ .Name }}\n---\n' \
    > "$fam/package/velmora.yaml.tmpl"
  i=0
  while [ $i -lt 20 ]; do
    s=svc$i
    k=0
    while [ $k -lt 5 ]; do
      {
        printf 'apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\n'
        printf 'metadata:\n  name: kind%d.%s.bench.example.org\nspec:\n  group: %s.bench.example.org\n' $k $s $s
        printf '  names:\n    kind: Kind%d\n    plural: kind%ds\n  scope: Cluster\n  versions:\n' $k $k
        printf '  - name: v1\n    served: true\n    storage: true\n    schema:\n      openAPIV3Schema:\n'
        printf '        type: object\n        properties:\n'
        f=0
        while [ $f -lt 40 ]; do
          printf '          field%d:\n            type: string\n            description: Field %d of kind %d.\n' $f $f $k
          f=$((f + 1))
        done
      } > "$fam/package/crds/$s.kind$k.yaml"
      k=$((k + 1))
    done
    mkdir -p "$fam/examples/$s"
    printf 'apiVersion: %s.bench.example.org/v1\nkind: Kind0\nmetadata:\n  name: example\n' $s \
      > "$fam/examples/$s/example.yaml"
    for p in linux_amd64 linux_arm64; do
      mkdir -p "$fam/bin/$p"
      head -c 1048576 /dev/urandom > "$fam/bin/$p/$s"
    done
    i=$((i + 1))
  done
  mkdir -p "$fam/rootfs/opt"
  head -c 4194304 /dev/urandom > "$fam/rootfs/opt/base.bin"
fi

# A Docker daemon of our own (one such daemon at a time on the machine), and a
# registry on 127.0.0.1, both stopped on exit.
exec 9>/tmp/velmora-test-dockerd.lock
flock -w 300 9
rm -rf "$work/docker"
mkdir -p "$work/docker"
sock="$work/docker/docker.sock"
dockerd --data-root "$work/docker/data" --exec-root "$work/docker/exec" \
  --host "unix://$sock" --pidfile "$work/docker/dockerd.pid" > "$work/docker/log" 2>&1 &
dpid=$!
. "$(dirname "$0")/../registry.sh"
start_registry "$work/registry" tls
export SSL_CERT_FILE="$registry_ca"
trap 'kill $registry_pid $dpid 2>/dev/null || true; wait $dpid 2>/dev/null || true' EXIT INT TERM
i=0
until docker -H "unix://$sock" info > /dev/null 2>&1; do
  i=$((i + 1))
  [ $i -lt 600 ] || { echo "dockerd did not start" >&2; exit 1; }
  sleep 0.1
done
for arch in amd64 arm64; do
  tar -C "$fam/rootfs" -cf - . | docker -H "unix://$sock" import - "bench.example/family-$arch:latest" > /dev/null
done

export DOCKER_HOST="unix://$sock"
# run CONCURRENCY [REPOSITORY-PREFIX]: the command line of one batch.
run() {
  echo "'$velmora' vpkg batch --family-base-image=bench.example/family --provider-name=provider-bench \
--family-package-url-format=${2:-$host/bench-\$(date +%s%N)}/%s:v1.0.0 --smaller-providers=$services \
-p '$fam/bin' --package-metadata-template='$fam/package/velmora.yaml.tmpl' \
--crd-root='$fam/package/crds' -e '$fam/examples' --concurrency=$1"
}
hyperfine --warmup 1 --runs 5 --export-markdown "$work/batch.md" \
  -n 'concurrency 1' "$(run 1)" \
  -n 'concurrency 8' "$(run 8)"
# The registry's own processor time beside each run: it does about as much
# work as velmora does.
registry_cpu() { awk '{printf "%.2f", ($14 + $15) / 100}' "/proc/$registry_pid/stat"; }
for c in 1 8; do
  for i in 1 2 3; do
    before=$(registry_cpu)
    eval "/usr/bin/time -f '%e s wall, %U s user + %S s sys, max RSS %M KiB: concurrency $c' $(run $c)"
    echo "registry: $(awk -v a="$(registry_cpu)" -v b="$before" 'BEGIN { printf "%.2f", a - b }') s CPU"
  done
done

# What the registry takes from a client that only pushes: the 20 packages of
# one run, copied out into directories, pushed again by skopeo one after
# another and eight at once (each copy an index and its two images, into a
# fresh repository, mounting what skopeo's cache knows the registry holds).
src="$host/bench-src-$(date +%s%N)"
eval "$(run 8 "$src")" > /dev/null 2>&1
certs="$work/skopeo-certs"
rm -rf "$certs" "$work/dirs"
mkdir -p "$certs" "$work/dirs"
cp "$registry_ca" "$certs/ca.crt"
for s in $(echo "$services" | tr , ' '); do
  skopeo copy -q --all --src-cert-dir "$certs" "docker://$src/provider-bench-$s:v1.0.0" \
    "dir:$work/dirs/$s"
done
push_dirs() {
  echo "echo $services | tr , '\\n' | xargs -P $1 -I{} skopeo copy -q --all \
--dest-cert-dir '$certs' 'dir:$work/dirs/{}' \"docker://$host/skopeo-\$(date +%s%N)/{}:v1.0.0\""
}
hyperfine --warmup 1 --runs 5 --export-markdown "$work/skopeo.md" \
  -n 'skopeo 1 at a time' "$(push_dirs 1)" \
  -n 'skopeo 8 at once' "$(push_dirs 8)"
