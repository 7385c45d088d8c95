#!/bin/sh
# A warm composite render (three functions already running at development
# targets) of N composed resources, for N = 50 and 2,000: the CPU of
# `composition render` (its own and the core engine's it waits for), beside
# the stand-in engine alone on the same request, which is the floor. Each run
# of the pair is timed one after the other, so a loaded machine slows both;
# the tool's own share is the difference, printed as its median and range.
# Where perf counts task-clock, the tool's own process is also timed directly
# (its children not counted). With CALLGRIND=1 the instructions of the tool's
# own process are counted too.
# Usage: warm.sh VELMORA REQUEST_TOOL STANDIN_ENGINE TEST_FUNCTION WORKDIR [RUNS]
set -eu
velmora=$1 request_tool=$2 engine=$3 function=$4 work=$5 runs=${6:-15}
rm -rf "$work"
mkdir -p "$work"

pids=""
trap 'kill $pids 2>/dev/null; wait 2>/dev/null' EXIT INT TERM
for i in 1 2 3; do
  "$function" --address 127.0.0.1:0 > "$work/fn-$i.out" &
  pids="$pids $!"
done
fns=""
: > "$work/functions.yaml"
for i in 1 2 3; do
  addr=""
  for _ in $(seq 1 100); do
    # The function may not have opened its output file yet.
    addr=$(sed -n 's/^listening on //p' "$work/fn-$i.out" 2>/dev/null || true)
    [ -n "$addr" ] && break
    sleep 0.05
  done
  [ -n "$addr" ] || { echo "function $i did not start" >&2; exit 1; }
  fns="$fns fn-$i=$addr"
  printf -- '---\napiVersion: pkg.velmora.io/v1\nkind: Function\nmetadata:\n  name: fn-%s\n  annotations:\n    render.velmora.io/runtime: Development\n    render.velmora.io/runtime-development-target: %s\nspec:\n  package: images.velmora.test/function:1\n' \
    "$i" "$addr" >> "$work/functions.yaml"
done
cat > "$work/vr.yaml" <<'DOC'
apiVersion: example.org/v1
kind: XApp
metadata:
  name: app
spec:
  size: large
DOC

for n in 50 2000; do
  dir="$work/n$n"
  mkdir -p "$dir"
  # Three steps, each composing a third of the resources: ConfigMaps with a
  # few labels and data members, as a composition of many small objects has.
  python3 - "$dir/composition.yaml" "$n" <<'PY'
import sys
path, n = sys.argv[1], int(sys.argv[2])
out = ["apiVersion: apiextensions.velmora.io/v1", "kind: Composition", "metadata:", "  name: apps",
       "spec:", "  compositeTypeRef: {apiVersion: example.org/v1, kind: XApp}", "  mode: Pipeline",
       "  pipeline:"]
for step in range(3):
    out += [f"  - step: s{step}", f"    functionRef: {{name: fn-{step + 1}}}", "    input:",
            "      compose:"]
    for i in range(step, n, 3):
        out += [f"        r{i:05d}:", "          apiVersion: v1", "          kind: ConfigMap",
                "          metadata:", f"            name: app-{i:05d}",
                "            labels: {app: app, tier: backend, index: \"%d\"}" % i,
                "          data:", f"            key: value-{i}", "            replicas: \"3\"",
                "            enabled: \"true\"",
                f"            config: '{{\"name\": \"app-{i}\", \"port\": {8000 + i % 1000}}}'"]
open(path, "w").write("\n".join(out) + "\n")
PY
  render="'$velmora' composition render '$work/vr.yaml' '$dir/composition.yaml' '$work/functions.yaml' --velmora-binary='$engine'"
  "$request_tool" "$work/vr.yaml" "$dir/composition.yaml" $fns > "$dir/request.bin"
  floor="'$engine' internal render < '$dir/request.bin'"
  sh -c "$render" > "$dir/render.yaml"
  [ "$(grep -c '^kind: ConfigMap' "$dir/render.yaml")" = "$n" ] ||
    { echo "the render did not print $n resources" >&2; exit 1; }
  python3 - "$n" "$runs" "$render" "$floor" <<'PY'
import os, statistics, subprocess, sys
n, runs, render, floor = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
def cpu(cmd):
    with open(os.devnull, "wb") as null:
        p = subprocess.Popen(["sh", "-c", "exec " + cmd], stdout=null)
        _, status, ru = os.wait4(p.pid, 0)
    if status != 0:
        sys.exit(f"failed: {cmd}")
    return ru.ru_utime + ru.ru_stime
def alone(cmd):
    r = subprocess.run(["sh", "-c", "exec perf stat --no-inherit -x, -e task-clock " + cmd],
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        return None
    for line in r.stderr.splitlines():
        f = line.split(",")
        if len(f) > 2 and f[2] == "task-clock":
            try:
                return float(f[0]) / 1000
            except ValueError:
                return None
    return None
cpu(render); cpu(floor)
pairs = [(cpu(render), cpu(floor)) for _ in range(runs)]
direct = sorted(t for t in (alone(render) for _ in range(runs)) if t is not None)
total = [t for t, _ in pairs]
base = [f for _, f in pairs]
own = sorted(t - f for t, f in pairs)
ms = lambda s: s * 1000
print(f"{n} composed resources, {runs} runs (CPU, user + system):")
print(f"  velmora render (with the engine)  median {ms(statistics.median(total)):7.1f} ms"
      f"  [{ms(min(total)):.1f} .. {ms(max(total)):.1f}]")
print(f"  stand-in engine alone (floor)     median {ms(statistics.median(base)):7.1f} ms"
      f"  [{ms(min(base)):.1f} .. {ms(max(base)):.1f}]")
print(f"  velmora's own share               median {ms(statistics.median(own)):7.1f} ms"
      f"  [{ms(own[0]):.1f} .. {ms(own[-1]):.1f}]")
if direct:
    print(f"  velmora alone (perf task-clock)   median {ms(statistics.median(direct)):7.1f} ms"
          f"  [{ms(direct[0]):.1f} .. {ms(direct[-1]):.1f}]")
print(f"  ratio to the floor                {statistics.median(total) / statistics.median(base):.2f}x")
PY
  if [ "${CALLGRIND:-0}" = 1 ]; then
    eval "valgrind --tool=callgrind --trace-children=no --callgrind-out-file='$dir/callgrind.out' \
      $render" > /dev/null 2> "$dir/callgrind.log"
    printf '  instructions of velmora itself   %s\n' \
      "$(sed -n 's/.*Collected : //p' "$dir/callgrind.log")"
  fi
done
