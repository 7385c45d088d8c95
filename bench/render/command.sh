#!/bin/sh
# A composite render through three functions, timed side by side:
#  - cold: `velmora composition render` starting the three function
#    containers, beside a script of the same steps as docker CLI calls (run
#    each container, read its port, run the stand-in engine on the request,
#    stop and remove the containers), both with the stand-in engine as the
#    core binary;
#  - warm: `velmora composition render` against three test functions already
#    running at development targets, beside the stand-in engine alone on the
#    same request.
# Both sides print the same stream (checked first) and leave no container.
# Usage: command.sh VELMORA REQUEST_TOOL STANDIN_ENGINE TEST_FUNCTION WORKDIR
set -eu
velmora=$1 request_tool=$2 engine=$3 function=$4 work=$5
command -v hyperfine > /dev/null || { echo "needs hyperfine" >&2; exit 2; }
rm -rf "$work"
mkdir -p "$work/rootfs"
image=images.velmora.test/function:1

. "$(dirname "$0")/../dockerd.sh"
start_dockerd

cp "$function" "$work/rootfs/function"
tar -C "$work/rootfs" -c function |
  docker import -c 'ENTRYPOINT ["/function"]' -c 'EXPOSE 9443/tcp' - "$image" > /dev/null

cat > "$work/vr.yaml" <<'DOC'
apiVersion: example.org/v1
kind: XApp
metadata:
  name: app
DOC
cat > "$work/composition.yaml" <<'DOC'
apiVersion: apiextensions.velmora.io/v1
kind: Composition
metadata:
  name: apps
spec:
  compositeTypeRef: {apiVersion: example.org/v1, kind: XApp}
  mode: Pipeline
  pipeline:
  - step: one
    functionRef: {name: fn-1}
    input: {compose: {one: {apiVersion: v1, kind: ConfigMap, metadata: {name: one}}}}
  - step: two
    functionRef: {name: fn-2}
    input: {compose: {two: {apiVersion: v1, kind: ConfigMap, metadata: {name: two}}}}
  - step: three
    functionRef: {name: fn-3}
    input: {compose: {three: {apiVersion: v1, kind: ConfigMap, metadata: {name: three}}}}
DOC
: > "$work/functions.yaml"
for i in 1 2 3; do
  printf -- '---\napiVersion: pkg.velmora.io/v1\nkind: Function\nmetadata:\n  name: fn-%s\nspec:\n  package: %s\n' \
    "$i" "$image" >> "$work/functions.yaml"
done

# The docker CLI side: the same containers, the same request, the same engine.
cat > "$work/peer.sh" <<PEER
#!/bin/sh
set -eu
ids="" fns=""
for i in 1 2 3; do
  id=\$(docker run -d -p 127.0.0.1::9443 $image --insecure)
  ids="\$ids \$id"
  fns="\$fns fn-\$i=\$(docker port "\$id" 9443/tcp)"
done
'$request_tool' '$work/vr.yaml' '$work/composition.yaml' \$fns > '$work/peer-request.bin'
'$engine' internal render < '$work/peer-request.bin' > '$work/peer-response.bin'
docker stop -t 5 \$ids > /dev/null
docker rm \$ids > /dev/null
PEER
chmod +x "$work/peer.sh"

render="'$velmora' composition render '$work/vr.yaml' '$work/composition.yaml' '$work/functions.yaml' --velmora-binary='$engine'"
sh -c "$render" > "$work/cold.yaml"
"$work/peer.sh"
hyperfine --warmup 1 --runs 10 --export-markdown "$work/cold.md" \
  -n "velmora render, 3 function containers" "$render > /dev/null" \
  -n "docker CLI script + engine" "'$work/peer.sh'"
[ -z "$(docker ps -aq)" ] || { echo "a container was left behind" >&2; exit 1; }

# Warm: three functions already running on the host.
pids="" fns="" annotations=""
for i in 1 2 3; do
  "$function" --address 127.0.0.1:0 > "$work/fn-$i.out" &
  pids="$pids $!"
done
trap 'kill $pids 2>/dev/null; kill $dockerd_pid 2>/dev/null; wait 2>/dev/null; rm -rf "$dockerd_dir"' EXIT INT TERM
sleep 0.5
: > "$work/functions-dev.yaml"
for i in 1 2 3; do
  addr=$(sed -n 's/^listening on //p' "$work/fn-$i.out")
  fns="$fns fn-$i=$addr"
  printf -- '---\napiVersion: pkg.velmora.io/v1\nkind: Function\nmetadata:\n  name: fn-%s\n  annotations:\n    render.velmora.io/runtime: Development\n    render.velmora.io/runtime-development-target: %s\nspec:\n  package: %s\n' \
    "$i" "$addr" "$image" >> "$work/functions-dev.yaml"
done
"$request_tool" "$work/vr.yaml" "$work/composition.yaml" $fns > "$work/warm-request.bin"
warm="'$velmora' composition render '$work/vr.yaml' '$work/composition.yaml' '$work/functions-dev.yaml' --velmora-binary='$engine'"
sh -c "$warm" > "$work/warm.yaml"
cmp "$work/cold.yaml" "$work/warm.yaml"
hyperfine --warmup 3 --runs 30 --export-markdown "$work/warm.md" \
  -n "velmora render, 3 development targets" "$warm > /dev/null" \
  -n "stand-in engine alone" "'$engine' internal render < '$work/warm-request.bin' > /dev/null"
