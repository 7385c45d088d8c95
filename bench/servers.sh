# Sourced by benchmark scripts, after dockerd.sh (for at_exit).
#
# start_servers BENCH SRV WORK starts the peers of the git and URL sources:
# `BENCH serve` (git http-backend with basic credentials, alice:s3cret) over
# the bare repositories in SRV/git, and python's HTTP server over SRV, both on
# loopback, with their logs in WORK. It stops them when the script exits and
# returns once both answer, with $base the HTTP server's URL and $git_base the
# git server's.
start_servers() {
  "$1" serve "$2/git" > "$3/serve.url" &
  git_pid=$!
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  (cd "$2" && exec python3 -m http.server --bind 127.0.0.1 "$port" > "$3/http.log" 2>&1) &
  http_pid=$!
  at_exit 'kill $http_pid $git_pid 2>/dev/null || true'
  base="http://127.0.0.1:$port"
  until curl -fs "$base/" > /dev/null; do sleep 0.1; done
  until [ -s "$3/serve.url" ]; do sleep 0.1; done
  git_base=$(cat "$3/serve.url")
}
