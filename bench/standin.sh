# Sourced by benchmark scripts: start_standin STANDIN DIR [ARGS...] starts the
# stand-in API server with `--dir DIR ARGS...`, which writes DIR/kubeconfig,
# keeps it running while the script runs (it serves until its standard input
# closes: a fifo held open here) and returns once it is ready.
start_standin() {
  standin_bin=$1 standin_dir=$2
  shift 2
  rm -f "$standin_dir/hold" "$standin_dir/ready"
  mkfifo "$standin_dir/hold"
  "$standin_bin" --dir "$standin_dir" "$@" < "$standin_dir/hold" > "$standin_dir/ready" &
  standin_pid=$!
  exec 9> "$standin_dir/hold"
  trap 'exec 9>&-; wait $standin_pid 2>/dev/null || true' EXIT
  for _ in $(seq 1 100); do
    grep -q ready "$standin_dir/ready" 2>/dev/null && break
    sleep 0.1
  done
  grep -q ready "$standin_dir/ready" || { echo "the stand-in did not start" >&2; return 1; }
}
