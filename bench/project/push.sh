#!/bin/sh
# project push of a package file holding a configuration and eight functions of
# two architectures (17 images, two 2 MiB layers each) to a docker-registry on
# 127.0.0.1, side by side with skopeo copy of the same 17 images from the same
# file, one after the other, and project push with --max-concurrency 1 and 8.
# The registry's storage is emptied before every run, so every blob is uploaded.
# Usage: push.sh VELMORA MAKE_PACKAGE WORKDIR
set -eu
velmora=$1 make_package=$2 work=$3
layer_bytes=${LAYER_BYTES:-2097152}
mkdir -p "$work"

. "$(dirname "$0")/../registry.sh"
start_registry "$work/registry"

proj="$work/proj"
rm -rf "$proj"
mkdir -p "$proj/_output"
printf 'apiVersion: dev.velmora.io/v1alpha1\nkind: Project\nmetadata:\n  name: bench\nspec:\n  repository: %s/bench/project\n' \
  "$host" > "$proj/velmora-project.yaml"
"$make_package" "$proj/_output/bench.vpkg" "$host/bench/project" 8 "$layer_bytes" > "$work/tags"

# skopeo copies one image per run: every image of the file, under the same tag.
copy="$work/skopeo-copy.sh"
{
  echo "#!/bin/sh"
  echo "set -e"
  while read -r tag; do
    repo=${tag%:*}
    echo "skopeo copy -q --dest-tls-verify=false docker-archive:'$proj/_output/bench.vpkg':$tag docker://$repo:v1"
  done < "$work/tags"
} > "$copy"
chmod +x "$copy"

empty="rm -rf '$work/registry/data/docker'"
hyperfine --warmup 1 --runs 5 --export-markdown "$work/push.md" --prepare "$empty" \
  -n 'project push --max-concurrency 8' "'$velmora' project push -f '$proj/velmora-project.yaml' -t v1 --max-concurrency 8" \
  -n 'project push --max-concurrency 1' "'$velmora' project push -f '$proj/velmora-project.yaml' -t v1 --max-concurrency 1" \
  -n 'skopeo copy (17 images)' "'$copy'"
