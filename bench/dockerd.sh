# Sourced by benchmark scripts: start_dockerd waits for the machine's harness
# daemon lock (one such daemon at a time), starts a Docker daemon with all its
# state in a fresh directory under /tmp, points DOCKER_HOST and DOCKER_CONFIG
# at it, stops it and removes the directory when the script exits, and returns
# once it answers.
start_dockerd() {
  exec 9> /tmp/velmora-test-dockerd.lock
  flock 9
  dockerd_dir=$(mktemp -d /tmp/vdb-XXXXXX)
  dockerd --data-root "$dockerd_dir/data" --exec-root "$dockerd_dir/exec" \
    --host "unix://$dockerd_dir/docker.sock" --pidfile "$dockerd_dir/dockerd.pid" \
    > "$dockerd_dir/dockerd.log" 2>&1 &
  dockerd_pid=$!
  trap 'kill $dockerd_pid 2>/dev/null; wait $dockerd_pid 2>/dev/null; rm -rf "$dockerd_dir"' EXIT INT TERM
  export DOCKER_HOST="unix://$dockerd_dir/docker.sock" DOCKER_CONFIG="$dockerd_dir/config"
  i=0
  until docker version > /dev/null 2>&1; do
    i=$((i + 1))
    [ $i -lt 300 ] || { echo "dockerd did not start" >&2; tail "$dockerd_dir/dockerd.log" >&2; return 1; }
    sleep 0.1
  done
}
