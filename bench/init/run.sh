#!/bin/sh
# vpkg init of a template of about 400 files and 60 commits served by git daemon
# on 127.0.0.1, its init.sh run without asking, side by side with what a user
# would do with public tools: a shallow git clone, removing .git, running the
# script. Usage: run.sh VELMORA WORKDIR
set -eu
velmora=$1 work=$2
mkdir -p "$work"
srv="$work/srv"
if [ ! -d "$srv/tmpl.git" ]; then
  rm -rf "$work/src" "$srv"
  mkdir -p "$work/src" "$srv"
  git -C "$work/src" init -q -b main
  printf '#!/bin/sh\nprintf "%%s\\n" "$1" > "$2/name.txt"\n' > "$work/src/init.sh"
  chmod +x "$work/src/init.sh"
  printf 'Build it with velmora vpkg build.\n' > "$work/src/NOTES.txt"
  for c in $(seq 1 60); do
    for f in $(seq 1 7); do
      d="$work/src/apis/group$f"
      mkdir -p "$d"
      python3 -c "import sys; print(('kind: Thing%s\nspec: {field: value %s}\n' % (sys.argv[1], sys.argv[2])) * 40)" "$f$c" "$c" > "$d/def$c.yaml"
    done
    git -C "$work/src" add -A
    git -C "$work/src" -c user.name=b -c user.email=b@b commit -q -m "commit $c"
  done
  git clone -q --bare "$work/src" "$srv/tmpl.git"
fi

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
git daemon --reuseaddr --base-path="$srv" --export-all --listen=127.0.0.1 --port="$port" &
pid=$!
trap 'kill $pid 2>/dev/null || true' EXIT INT TERM
n=0
until git ls-remote "git://127.0.0.1:$port/tmpl.git" > /dev/null 2>&1; do
  n=$((n + 1))
  [ $n -lt 100 ] || { echo "git daemon did not start" >&2; exit 1; }
  sleep 0.1
done

url="git://127.0.0.1:$port/tmpl.git"
out="$work/out"
hyperfine --warmup 2 --runs 20 --export-markdown "$work/init.md" \
  --prepare "rm -rf '$out'" \
  -n 'velmora vpkg init -r' "'$velmora' vpkg init pkg '$url' -d '$out' -r > /dev/null" \
  -n 'git clone --depth 1 + rm .git + init.sh' \
  "git clone -q --depth 1 '$url' '$out' && rm -rf '$out/.git' && '$out/init.sh' pkg '$out'"
