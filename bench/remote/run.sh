#!/bin/sh
# Push and pull of a 50 MB image to a registry on 127.0.0.1, side by side with
# skopeo copy of the same image archive. Usage: run.sh REMOTE_BENCH WORKDIR
set -eu
bench=$1 work=$2
mkdir -p "$work"
archive="$work/image.tar"
[ -f "$archive" ] || "$bench" prepare "$archive" 50

# A registry of our own, storage under the work directory, stopped on exit.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
host="127.0.0.1:$port"
rm -rf "$work/registry"
mkdir -p "$work/registry"
cat > "$work/registry/config.yml" <<YML
version: 0.1
log:
  level: error
  accesslog:
    disabled: true
storage:
  filesystem:
    rootdirectory: $work/registry/data
http:
  addr: $host
  secret: bench
YML
docker-registry serve "$work/registry/config.yml" > "$work/registry/log" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null || true' EXIT INT TERM
i=0
until curl -fs "http://$host/v2/" > /dev/null; do
  i=$((i + 1))
  [ $i -lt 300 ] || { echo "registry did not start" >&2; exit 1; }
  sleep 0.1
done

# Every push goes to a new repository, so that no blob is there already.
hyperfine --warmup 1 --runs 10 --export-markdown "$work/push.md" \
  -n velmora "'$bench' push '$archive' $host/bench/ours-\$(date +%s%N):1" \
  -n 'skopeo copy' "skopeo copy -q --dest-tls-verify=false docker-archive:'$archive' docker://$host/bench/skopeo-\$(date +%s%N):1"

"$bench" push "$archive" "$host/bench/pull:1"
hyperfine --warmup 1 --runs 10 --export-markdown "$work/pull.md" \
  --prepare "rm -rf '$work/out'" \
  -n velmora "'$bench' pull $host/bench/pull:1 '$work/out'" \
  -n 'skopeo copy' "skopeo copy -q --src-tls-verify=false docker://$host/bench/pull:1 dir:'$work/out'"
