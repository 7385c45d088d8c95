# Sourced by benchmark scripts: start_registry DIR starts a docker-registry on
# a free port of 127.0.0.1 with its storage under DIR, sets $host to
# "127.0.0.1:PORT", stops it when the script exits, and returns once /v2/ answers.
start_registry() {
  dir=$1
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  host="127.0.0.1:$port"
  rm -rf "$dir"
  mkdir -p "$dir"
  cat > "$dir/config.yml" <<YML
version: 0.1
log:
  level: error
  accesslog:
    disabled: true
storage:
  filesystem:
    rootdirectory: $dir/data
http:
  addr: $host
  secret: bench
YML
  docker-registry serve "$dir/config.yml" > "$dir/log" 2>&1 &
  registry_pid=$!
  trap 'kill $registry_pid 2>/dev/null || true' EXIT INT TERM
  i=0
  until curl -fs "http://$host/v2/" > /dev/null; do
    i=$((i + 1))
    [ $i -lt 300 ] || { echo "registry did not start" >&2; return 1; }
    sleep 0.1
  done
}
