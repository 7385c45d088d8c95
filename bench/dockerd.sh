# Sourced by benchmark scripts.
#
# at_exit CMD runs CMD when the script ends (exit, INT or TERM), before the
# commands registered earlier. The script's own cleanup goes through it too,
# since a later trap would replace the earlier ones.
at_exit() {
  bench_at_exit="$1; ${bench_at_exit:-}"
  trap "$bench_at_exit" EXIT INT TERM
}

# start_dockerd waits for the machine's harness daemon lock (one such daemon at
# a time), starts a Docker daemon with all its state in a fresh directory under
# /tmp, points DOCKER_HOST and DOCKER_CONFIG at it, stops it and removes the
# directory when the script exits, and returns once it answers.
start_dockerd() {
  exec 9> /tmp/velmora-test-dockerd.lock
  flock 9
  dockerd_dir=$(mktemp -d /tmp/vdb-XXXXXX)
  dockerd --data-root "$dockerd_dir/data" --exec-root "$dockerd_dir/exec" \
    --host "unix://$dockerd_dir/docker.sock" --pidfile "$dockerd_dir/dockerd.pid" \
    > "$dockerd_dir/dockerd.log" 2>&1 &
  dockerd_pid=$!
  # The daemon ends on the signal, so wait reports failure: that must neither
  # stop the clean-up under set -e nor become the script's status.
  at_exit 'kill $dockerd_pid 2>/dev/null || true; wait $dockerd_pid 2>/dev/null || true; rm -rf "$dockerd_dir"'
  export DOCKER_HOST="unix://$dockerd_dir/docker.sock" DOCKER_CONFIG="$dockerd_dir/config"
  i=0
  until docker version > /dev/null 2>&1; do
    i=$((i + 1))
    [ $i -lt 300 ] || { echo "dockerd did not start" >&2; tail "$dockerd_dir/dockerd.log" >&2; return 1; }
    sleep 0.1
  done
}
