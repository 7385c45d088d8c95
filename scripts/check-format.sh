#!/usr/bin/env bash
# Checks the formatting of the C++ code, as CI does:
# - every C++ line changed since the base commit below is formatted as the
#   distribution's clang-format (Debian's clang-format 14) formats it under
#   .clang-format, that is, `git clang-format --diff <base>` has nothing to
#   change (tests included; files the build writes, *.gen.*, are left out);
# - no line of production code (all C++ files but those under test/ and
#   bench/ and the *_test.cpp files) is wider than the 100 columns of
#   .clang-format, anywhere in the tree, changed or not.
# `git clang-format <base>` formats the changed lines in place, and
# `clang-format -i FILE` a whole file; a line that clang-format cannot break
# (a long string literal) is split by hand.
#   scripts/check-format.sh [BASE]
# The base is main's head before the check came: the lines changed since are
# the ones held to clang-format. Exit status: 0 when the tree passes, 1 when it
# does not, 2 when the check cannot run (no clang-format, a base not in the
# history), 77 outside a git work tree (ctest counts it as skipped).
set -euo pipefail
base=${1:-0e9b1fd4f9cc81a39aff318f61b7f82affc2b631}
limit=100
cd "$(dirname "$0")/.."
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "check-format: $PWD is not a git work tree; nothing to compare with" >&2
  exit 77
fi
for tool in clang-format git-clang-format; do
  command -v "$tool" >/dev/null || {
    echo "check-format: needs $tool (Debian package clang-format)" >&2
    exit 2
  }
done
if ! git cat-file -e "$base^{commit}" 2>/dev/null; then
  echo "check-format: the base commit $base is not in this clone's history" \
    "(a shallow clone needs git fetch --unshallow)" >&2
  exit 2
fi
status=0

# git-clang-format 14 ends with status 0 whether or not it has changes to
# show, so its output decides.
diff=$(git -c color.ui=never clang-format --quiet --diff \
  --extensions h,hh,hpp,hxx,c,cc,cpp,cxx,inc "$base" -- ':(exclude)*.gen.*')
if [ -n "$diff" ]; then
  printf '%s\n' "$diff"
  echo "check-format: the lines above, changed since $base, are not formatted as" \
    "clang-format formats them; \`git clang-format $base\` formats them" >&2
  status=1
fi

# Columns are counted as clang-format counts them, in characters, a tab
# reaching the next multiple of 8.
wide=$(git ls-files -z -- '*.h' '*.hh' '*.hpp' '*.cc' '*.cpp' '*.cxx' '*.inc' \
  ':(exclude)test/' ':(exclude)bench/' ':(exclude)*_test.cpp' ':(exclude)*.gen.*' |
  python3 -c '
import sys
limit = int(sys.argv[1])
for path in sys.stdin.buffer.read().decode().split("\0"):
    if not path:
        continue
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            width = len(line.rstrip("\r\n").expandtabs(8))
            if width > limit:
                print(f"{path}:{number}: {width} columns")
' "$limit")
if [ -n "$wide" ]; then
  printf '%s\n' "$wide"
  echo "check-format: $(printf '%s\n' "$wide" | wc -l) production line(s) wider than" \
    "$limit columns; \`clang-format -i FILE\` breaks most of them, a string literal" \
    "is split by hand" >&2
  status=1
fi
exit "$status"
