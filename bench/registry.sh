# Sourced by benchmark scripts: start_registry DIR starts a docker-registry on
# a free port of 127.0.0.1 with its storage under DIR, sets $host to
# "127.0.0.1:PORT", stops it when the script exits, and returns once /v2/ answers.
# start_registry DIR tls serves HTTPS instead, with a certificate for 127.0.0.1
# signed by a CA made for it, whose file $registry_ca names.
start_registry() {
  dir=$1
  tls=${2:-}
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
  scheme=http
  registry_ca=
  if [ "$tls" = tls ]; then
    (
      cd "$dir"
      openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bench-ca \
        -keyout ca.key -out ca.crt 2> /dev/null
      openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 \
        -keyout server.key -out server.csr 2> /dev/null
      printf 'subjectAltName=IP:127.0.0.1\n' > server.ext
      openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
        -extfile server.ext -out server.crt 2> /dev/null
    )
    printf '  tls:\n    certificate: %s\n    key: %s\n' "$dir/server.crt" "$dir/server.key" \
      >> "$dir/config.yml"
    scheme=https
    registry_ca="$dir/ca.crt"
  fi
  docker-registry serve "$dir/config.yml" > "$dir/log" 2>&1 &
  registry_pid=$!
  # Beside dockerd.sh, whose at_exit keeps one trap for every clean-up; a
  # trap of its own would be replaced by the next one set.
  if command -v at_exit > /dev/null 2>&1; then
    at_exit 'kill $registry_pid 2>/dev/null || true'
  else
    trap 'kill $registry_pid 2>/dev/null || true' EXIT INT TERM
  fi
  i=0
  until curl -fs ${registry_ca:+--cacert "$registry_ca"} "$scheme://$host/v2/" > /dev/null; do
    i=$((i + 1))
    [ $i -lt 300 ] || { echo "registry did not start" >&2; return 1; }
    sleep 0.1
  done
}
