# Writes the CRD files of the OpenAPI and bindings benchmarks into DIR: 500, or
# COUNT when given. Usage: make_crds.py DIR [COUNT]
import os, sys
root = sys.argv[1]
types = ["string", "integer", "boolean"]
for i in range(int(sys.argv[2]) if len(sys.argv) > 2 else 500):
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
