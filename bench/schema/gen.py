#!/usr/bin/env python3
"""Writes the benchmark corpus: N_CRDS CRDs (crds.yaml), N_RES resources of
their kinds (resources.yaml, one in ten invalid), the cache entry of the core
image (an empty schema list), and the same schemas as JSON keyed by
"apiVersion/kind" for the peer validators (schemas.json).

    gen.py OUT_DIR [N_CRDS] [N_RES]
"""
import json
import os
import sys

out = sys.argv[1]
n_crds = int(sys.argv[2]) if len(sys.argv) > 2 else 500
n_res = int(sys.argv[3]) if len(sys.argv) > 3 else 5000
os.makedirs(out, exist_ok=True)


def schema(i):
    return {
        "type": "object",
        "properties": {
            "spec": {
                "type": "object",
                "required": ["name", "replicas"],
                "properties": {
                    "name": {"type": "string", "maxLength": 63, "pattern": "^[a-z][a-z0-9-]*$"},
                    "replicas": {"type": "integer", "minimum": 0, "maximum": 100},
                    "mode": {"type": "string", "enum": ["fast", "slow", "auto"]},
                    "ratio": {"type": "number", "minimum": 0},
                    "labels": {"type": "object", "additionalProperties": {"type": "string"}},
                    "ports": {
                        "type": "array",
                        "maxItems": 16,
                        "items": {
                            "type": "object",
                            "required": ["port"],
                            "properties": {
                                "port": {"type": "integer", "minimum": 1, "maximum": 65535},
                                "protocol": {"type": "string", "enum": ["TCP", "UDP"]},
                            },
                        },
                    },
                    "forProvider": {
                        "type": "object",
                        "properties": {
                            "region": {"type": "string"},
                            "size%d" % i: {"type": "string"},
                            "enabled": {"type": "boolean"},
                        },
                    },
                },
            },
            "status": {"type": "object", "properties": {"ready": {"type": "boolean"}}},
        },
    }


def crd(i):
    return {
        "apiVersion": "apiextensions.k8s.io/v1",
        "kind": "CustomResourceDefinition",
        "metadata": {"name": "kind%ds.bench.example.org" % i},
        "spec": {
            "group": "bench.example.org",
            "scope": "Cluster",
            "names": {"kind": "Kind%d" % i, "plural": "kind%ds" % i},
            "versions": [{"name": "v1", "served": True, "storage": True,
                          "schema": {"openAPIV3Schema": schema(i)}}],
        },
    }


def resource(j):
    i = j % n_crds
    spec = {
        "name": "res-%d" % j,
        "replicas": j % 50,
        "mode": ["fast", "slow", "auto"][j % 3],
        "ratio": 0.5,
        "labels": {"app": "bench", "tier": "t%d" % (j % 4)},
        "ports": [{"port": 80, "protocol": "TCP"}, {"port": 443}],
        "forProvider": {"region": "eu-west-1", "enabled": True, "size%d" % i: "large"},
    }
    if j % 10 == 9:
        spec["replicas"] = 1000
        spec["mode"] = "never"
    return {"apiVersion": "bench.example.org/v1", "kind": "Kind%d" % i,
            "metadata": {"name": "res-%d" % j}, "spec": spec}


# JSON is YAML: one document per line keeps the files readable by every peer's
# YAML reader and quick to write.
with open(os.path.join(out, "crds.yaml"), "w") as f:
    f.write("\n---\n".join(json.dumps(crd(i)) for i in range(n_crds)) + "\n")
with open(os.path.join(out, "resources.yaml"), "w") as f:
    f.write("\n---\n".join(json.dumps(resource(j)) for j in range(n_res)) + "\n")
with open(os.path.join(out, "schemas.json"), "w") as f:
    json.dump({"bench.example.org/v1/Kind%d" % i: schema(i) for i in range(n_crds)}, f)
core = os.path.join(out, "cache", "docker.io", "velmora", "velmora@v2.3.4")
os.makedirs(core, exist_ok=True)
open(os.path.join(core, "package.yaml"), "w").close()
