# Sourced by benchmark scripts: start_standin PROGRAM DIR ARGS... starts the
# stand-in API server (PROGRAM) with --dir DIR and ARGS, stops it when the
# script exits, and returns once it serves (DIR/kubeconfig written). DIR/home
# is made for the clients' caches.
start_standin() {
  program=$1 dir=$2
  shift 2
  mkdir -p "$dir/home"
  rm -f "$dir/hold" "$dir/ready"
  mkfifo "$dir/hold"
  # The server lives while the fifo is held open for writing.
  "$program" --dir "$dir" "$@" < "$dir/hold" > "$dir/ready" &
  standin_pid=$!
  exec 9> "$dir/hold"
  trap 'exec 9>&-; wait $standin_pid 2>/dev/null || true' EXIT
  for _ in $(seq 1 100); do
    grep -q ready "$dir/ready" 2>/dev/null && break
    sleep 0.1
  done
  grep -q ready "$dir/ready" || { echo "the stand-in did not start" >&2; return 1; }
}
