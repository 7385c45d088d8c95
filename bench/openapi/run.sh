#!/bin/sh
# OpenAPI documents of 500 CRD files (4 MB in; two versions each, so 1000
# documents and about 40 MB of YAML out) as the bindings generators make them,
# side by side with a Go program doing the same conversion with
# sigs.k8s.io/yaml. Both must write the same
# bytes. Usage: run.sh CONVERT GOCONV COMPONENTS_JSON WORKDIR
set -eu
convert=$1 goconv=$2 components=$3 work=$4
crds="$work/crds"
if [ ! -d "$crds" ]; then
  mkdir -p "$crds"
  python3 - "$crds" <<'PY'
import os, sys
root = sys.argv[1]
types = ["string", "integer", "boolean"]
for i in range(500):
    group = "g%d.bench.example.org" % (i % 10)
    kind = "Kind%d" % i
    out = []
    out.append("apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\n")
    out.append("metadata:\n  name: kind%ds.%s\nspec:\n  group: %s\n" % (i, group, group))
    out.append("  names:\n    kind: %s\n    listKind: %sList\n    plural: kind%ds\n" % (kind, kind, i))
    out.append("  scope: Namespaced\n  versions:\n")
    for v in ["v1alpha1", "v1"]:
        out.append("  - name: %s\n    served: true\n    storage: %s\n" % (v, "true" if v == "v1" else "false"))
        out.append("    schema:\n      openAPIV3Schema:\n        type: object\n")
        out.append("        description: %s is a resource of the benchmark, version %s.\n" % (kind, v))
        out.append("        properties:\n          spec:\n            type: object\n            properties:\n")
        for f in range(15):
            t = types[f % 3]
            out.append("              field%d:\n                type: %s\n" % (f, t))
            out.append("                description: Field %d of %s, set by whoever creates the resource and read by the controller that reconciles it.\n" % (f, kind))
            if t == "integer":
                out.append("                minimum: 0\n                maximum: 1000\n")
        out.append("              tags:\n                type: array\n                items: {type: string}\n")
        out.append("              template:\n                type: object\n")
        out.append("                x-kubernetes-embedded-resource: true\n")
        out.append("                x-kubernetes-preserve-unknown-fields: true\n")
        out.append("          status:\n            type: object\n            properties:\n")
        out.append("              ready: {type: boolean}\n              message: {type: string}\n")
    with open(os.path.join(root, "kind%03d.yaml" % i), "w") as f:
        f.write("".join(out))
PY
fi
rm -rf "$work/ours" "$work/peer"
mkdir -p "$work/ours" "$work/peer"
"$convert" "$crds" "$work/ours"
"$goconv" "$components" "$crds" "$work/peer"
diff -r "$work/ours" "$work/peer"
hyperfine --warmup 2 --runs 15 --export-markdown "$work/openapi.md" \
  --prepare "rm -rf '$work/ours' '$work/peer' && mkdir -p '$work/ours' '$work/peer'" \
  -n 'velmora files_to_openapi' "'$convert' '$crds' '$work/ours'" \
  -n 'Go with sigs.k8s.io/yaml' "'$goconv' '$components' '$crds' '$work/peer'"
