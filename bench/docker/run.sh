#!/bin/sh
# A throw-away container that echoes 1 MiB of standard input back, run through
# the Docker operations and with `docker run --rm -i` of the same image, against
# a daemon of the script's own. Usage: run.sh DOCKER_BENCH WORKDIR
set -eu
bench=$1 work=$2
mkdir -p "$work"
image=images.velmora.test/busybox:1

# One harness daemon at a time on this machine: wait for the tests' lock.
exec 9> /tmp/velmora-test-dockerd.lock
flock 9
dir=$(mktemp -d /tmp/vdb-XXXXXX)
dockerd --data-root "$dir/data" --exec-root "$dir/exec" --host "unix://$dir/docker.sock" \
  --pidfile "$dir/dockerd.pid" > "$dir/dockerd.log" 2>&1 &
dockerd_pid=$!
trap 'kill $dockerd_pid 2>/dev/null; wait $dockerd_pid 2>/dev/null; rm -rf "$dir"' EXIT INT TERM
export DOCKER_HOST="unix://$dir/docker.sock" DOCKER_CONFIG="$dir/config"
i=0
until docker version > /dev/null 2>&1; do
  i=$((i + 1))
  [ $i -lt 300 ] || { echo "dockerd did not start" >&2; tail "$dir/dockerd.log" >&2; exit 1; }
  sleep 0.1
done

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
