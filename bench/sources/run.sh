#!/bin/sh
# The schema sources and the runner side by side with the tools a user would
# pick instead. Usage: run.sh SOURCES_BENCH WORKDIR
#  - a git source with a path from a 50 MB repository behind git http-backend,
#    beside git clone --depth 1 --filter=blob:none --sparse and sparse-checkout set;
#  - a 90 MiB URL source beside curl -o;
#  - a runner round trip of 200 files beside docker create, cp in, start, cp out, rm,
#    against a daemon of the script's own.
set -eu
bench=$1 work=$2
rm -rf "$work/srv" "$work/repo"
mkdir -p "$work/srv/files" "$work/srv/git"

# A repository of 50 MB: incompressible assets beside a directory of CRDs.
git init -q -b main "$work/repo"
mkdir -p "$work/repo/assets" "$work/repo/config/crd/bases"
for i in $(seq 1 50); do head -c 1048576 /dev/urandom > "$work/repo/assets/blob$i.bin"; done
for i in $(seq 1 40); do
  printf 'apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\nmetadata:\n  name: r%s.example.org\n' "$i" \
    > "$work/repo/config/crd/bases/r$i.yaml"
done
git -C "$work/repo" add -A
git -C "$work/repo" -c user.name=bench -c user.email=bench@example.org commit -q -m assets
git clone -q --bare "$work/repo" "$work/srv/git/crds.git"
git -C "$work/srv/git/crds.git" config uploadpack.allowFilter true
# The blobs of a partial clone are fetched later by ID (protocol v0 here).
git -C "$work/srv/git/crds.git" config uploadpack.allowAnySHA1InWant true
head -c 94371840 /dev/urandom > "$work/srv/files/big.yaml"


# git http-backend behind the test harness's HTTP server (basic credentials);
# plain files from python's.
. "$(dirname "$0")/../dockerd.sh"
. "$(dirname "$0")/../servers.sh"
at_exit 'rm -rf "$work/srv" "$work/repo" "$work/sparse" "$work/serve.url" "$work/curl.out" "$work/in" "$work/out"'
start_servers "$bench" "$work/srv" "$work"
repo="${git_base%/}/crds.git"
authed="http://alice:s3cret@${repo#http://}"

[ "$("$bench" git "$repo" main config/crd/bases alice s3cret)" = 40 ]
rm -rf "$work/sparse"
git clone -q --depth 1 --filter=blob:none --sparse "$authed" "$work/sparse"
git -C "$work/sparse" sparse-checkout set config/crd/bases
[ "$(ls "$work/sparse/config/crd/bases" | wc -l)" = 40 ]
hyperfine --warmup 1 --runs 5 --export-markdown "$work/git.md" \
  --prepare "rm -rf '$work/sparse'" \
  -n 'velmora git source (path)' "'$bench' git '$repo' main config/crd/bases alice s3cret" \
  -n 'git sparse blob-less clone' "git clone -q --depth 1 --filter=blob:none --sparse '$authed' '$work/sparse' && git -C '$work/sparse' sparse-checkout set config/crd/bases"

hyperfine --warmup 1 --runs 10 --export-markdown "$work/url.md" \
  -n 'velmora URL source' "'$bench' url '$base/files/big.yaml'" \
  -n 'curl -o' "curl -fs -o '$work/curl.out' '$base/files/big.yaml'"

# The runner against a daemon of its own; one harness daemon at a time.
image=images.velmora.test/busybox:1
start_dockerd
"$bench" prepare "$work/rootfs.tar"
docker import -c 'CMD ["sh"]' "$work/rootfs.tar" "$image" > /dev/null
rm -f "$work/rootfs.tar"
mkdir -p "$work/in"
for i in $(seq 1 200); do head -c 4096 /dev/urandom > "$work/in/f$i.yaml"; done
peer="c=\$(docker create -w /data/input $image true) && docker cp -q '$work/in' \$c:/data/input/workdir && docker start -a \$c && rm -rf '$work/out' && docker cp -q \$c:/data/input '$work/out' && docker rm \$c > /dev/null"
hyperfine --warmup 2 --runs 10 --export-markdown "$work/run.md" \
  -n 'velmora runner round trip' "'$bench' run $image '$work/in'" \
  -n 'docker create, cp, start, cp, rm' "$peer"
[ -z "$(docker ps -aq)" ]
