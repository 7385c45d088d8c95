#!/bin/sh
# Reading time of one long scalar of each style (plain, single-quoted,
# double-quoted, literal, folded) at 16, 32 and 64 MB, through the round trip,
# side by side with the Go reference on the same file: the time must grow
# linearly with the size.
#   scalars.sh ROUNDTRIP YAMLREF WORKDIR
set -eu
ours=$1 ref=$2 dir=$3
mkdir -p "$dir"
for mb in 16 32 64; do
  for style in plain single double literal folded; do
    f="$dir/$style$mb.yaml"
    [ -f "$f" ] || python3 - "$f" "$style" "$mb" <<'PY'
import sys
path, style, mb = sys.argv[1], sys.argv[2], int(sys.argv[3])
n = mb << 20
text = ("lorem ipsum dolor sit amet consectetur adipiscing elit " * (n // 56 + 1))[:n].rstrip()
lines = "".join("  " + text[i:i + 70] + "\n" for i in range(0, len(text), 70))
body = {"plain": text + "\n", "single": "'" + text + "'\n", "double": '"' + text + '"\n',
        "literal": "|\n" + lines, "folded": ">\n" + lines}[style]
open(path, "w").write("k: " + body)
PY
  done
done
for mb in 16 32 64; do
  for style in plain single double literal folded; do
    f="$dir/$style$mb.yaml"
    hyperfine --warmup 1 --runs 3 -n "velmora $style $mb MB" "$ours $f > /dev/null" \
      -n "go-reference $style $mb MB" "$ref -in yaml-stream -out yaml < $f > /dev/null"
  done
done
