#!/bin/sh
# The authoring conversions side by side with what a user would reach for
# instead: `vrd generate` from an example of about 4000 fields against a
# PyYAML script doing the same inference (infer.py), and the
# composition-environment conversion of a Composition with a 500-step
# pipeline against a yq expression making the same rewrite.
# Usage: run.sh VELMORA WORKDIR
set -eu
velmora=$(realpath "$1") work=$2
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work/project"
cd "$work/project"
printf 'apiVersion: dev.velmora.io/v1alpha1\nkind: Project\nmetadata: {name: bench}\nspec: {repository: example.org/bench}\n' > velmora-project.yaml
python3 - <<'PY'
import yaml
spec = {}
for i in range(200):
    spec["group%d" % i] = {"name": "n%d" % i, "size": i, "ratio": i + 0.5, "on": True,
                           "tags": ["a", "b", "c"],
                           "items": [{"k%d" % j: j, "v%d" % j: "x"} for j in range(6)]}
doc = {"apiVersion": "bench.example.org/v1", "kind": "Widget", "metadata": {"name": "w"},
       "spec": spec, "status": {"ready": True}}
yaml.safe_dump(doc, open("example.yaml", "w"))
pipeline = [{"step": "s%d" % i, "functionRef": {"name": "function-%d" % i},
             "input": {"apiVersion": "x/v1", "kind": "Input", "values": list(range(20))}}
            for i in range(500)]
comp = {"apiVersion": "apiextensions.velmora.io/v1", "kind": "Composition",
        "metadata": {"name": "c"},
        "spec": {"mode": "Pipeline", "pipeline": pipeline,
                 "environment": {"defaultData": {"region": "eu"},
                                 "environmentConfigs": [{"type": "Reference", "ref": {"name": "b"}}],
                                 "policy": {"resolution": "Required"}}}}
yaml.safe_dump(comp, open("composition.yaml", "w"))
PY
hyperfine --warmup 3 --prepare 'rm -rf apis out.yaml' \
  -n 'velmora vrd generate' "'$velmora' vrd generate example.yaml --path out/definition.yaml > /dev/null" \
  -n 'python3 + PyYAML inference' "python3 '$here/infer.py' example.yaml out.yaml"
hyperfine --warmup 3 \
  -n 'velmora composition convert composition-environment' \
  "'$velmora' composition convert composition-environment composition.yaml -o converted.yaml" \
  -n 'yq rewrite' \
  "yq -y '.spec.pipeline = [{\"step\": \"environment-configs\", \"functionRef\": {\"name\": \"function-envelope\"}, \"input\": {\"apiVersion\": \"environmentconfigs.fn.velmora.io/v1beta1\", \"kind\": \"Input\", \"spec\": {\"defaultData\": .spec.environment.defaultData, \"environmentConfigs\": .spec.environment.environmentConfigs, \"policy\": {\"resolution\": .spec.environment.policy.resolution}}}}] + .spec.pipeline | del(.spec.environment)' composition.yaml > converted-yq.yaml"
