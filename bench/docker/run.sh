#!/bin/sh
# A throw-away container that echoes 1 MiB of standard input back, run through
# the Docker operations and with `docker run --rm -i` of the same image, against
# a daemon of the script's own. Usage: run.sh DOCKER_BENCH WORKDIR
set -eu
bench=$1 work=$2
mkdir -p "$work"
image=images.velmora.test/busybox:1

. "$(dirname "$0")/../dockerd.sh"
start_dockerd

"$bench" prepare "$work/rootfs.tar"
docker import -c 'CMD ["sh"]' "$work/rootfs.tar" "$image" > /dev/null
head -c 1048576 /dev/urandom > "$work/input"

hyperfine --warmup 3 --runs 30 --export-markdown "$work/run.md" \
  -n 'velmora run_container' "'$bench' run $image '$work/input' > '$work/ours'" \
  -n 'docker run --rm -i' "docker run --rm -i $image cat < '$work/input' > '$work/peer'"
# Both gave the input back whole, and left no container.
cmp "$work/input" "$work/ours"
cmp "$work/input" "$work/peer"
[ -z "$(docker ps -aq)" ]
