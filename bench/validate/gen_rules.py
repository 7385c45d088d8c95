#!/usr/bin/env python3
"""20 CRDs with CEL rules and 5,000 resources of them (or COUNT), for timing
`resource validate` beside the Go reference validator on the same schemas.

    gen_rules.py DIR [COUNT]

writes DIR/crds.yaml, DIR/resources.yaml, DIR/cases.jsonl (one line per
resource: {"schema": its CRD's schema, "value": the resource}, the reference
program's input) and DIR/schemas.json (the schemas by "apiVersion/kind", for
bench/schema/py_validate.py). One resource in ten breaks a schema keyword or
a rule."""
import json
import os
import random
import sys

CRDS = 20
RESOURCES = 5000


def schema(i):
    return {
        "type": "object",
        "properties": {
            "apiVersion": {"type": "string"},
            "kind": {"type": "string"},
            "metadata": {"type": "object"},
            "spec": {
                "type": "object",
                "required": ["name", "replicas"],
                "x-kubernetes-validations": [
                    {"rule": "self.replicas <= self.maxReplicas", "message": "replicas must not exceed maxReplicas"},
                    {"rule": "self.ports.all(p, p.port > 1024 || p.privileged)"},
                    {"rule": "!has(self.owner) || self.owner.endsWith('.example.org')"},
                    {"rule": "self.tags.size() <= 8 && self.name.lowerAscii() == self.name"},
                ],
                "properties": {
                    "name": {"type": "string", "pattern": "^[a-z][a-z0-9-]{0,40}$", "maxLength": 41},
                    "replicas": {"type": "integer", "minimum": 0, "maximum": 100},
                    "maxReplicas": {"type": "integer", "default": 10},
                    "owner": {"type": "string", "format": "hostname"},
                    "contact": {"type": "string", "format": "email"},
                    "endpoint": {"type": "string", "format": "uri"},
                    "mode": {"type": "string", "enum": ["fast", "safe", "off"]},
                    "tags": {"type": "array", "maxItems": 16, "items": {"type": "string", "maxLength": 20}},
                    "ports": {
                        "type": "array",
                        "items": {
                            "type": "object",
                            "required": ["port"],
                            "properties": {
                                "port": {"type": "integer", "minimum": 1, "maximum": 65535},
                                "protocol": {"type": "string", "enum": ["TCP", "UDP"]},
                                "privileged": {"type": "boolean"},
                            },
                        },
                    },
                    "limits": {
                        "type": "object",
                        "additionalProperties": {"type": "string", "pattern": "^[0-9]+([KMG]i?)?$"},
                    },
                    f"field{i}": {"type": "string"},
                },
            },
        },
    }


def crd(i):
    return {
        "apiVersion": "apiextensions.k8s.io/v1",
        "kind": "CustomResourceDefinition",
        "metadata": {"name": f"things{i}.bench.example.org"},
        "spec": {
            "group": "bench.example.org",
            "scope": "Namespaced",
            "names": {"kind": f"Thing{i}", "plural": f"things{i}", "singular": f"thing{i}"},
            "versions": [{"name": "v1", "served": True, "storage": True,
                          "schema": {"openAPIV3Schema": schema(i)}}],
        },
    }


def resource(rng, n):
    i = n % CRDS
    bad = n % 10 == 9
    spec = {
        "name": f"thing-{n}",
        "replicas": rng.randint(0, 10),
        "owner": f"team{n % 7}.example.org",
        "contact": f"ops{n % 5}@example.org",
        "endpoint": f"https://svc{n % 11}.example.org/api",
        "mode": rng.choice(["fast", "safe", "off"]),
        "tags": [f"t{k}" for k in range(rng.randint(0, 6))],
        "ports": [{"port": 2000 + k, "protocol": "TCP"} for k in range(rng.randint(1, 4))],
        "limits": {"cpu": "2", "memory": "512Mi"},
        f"field{i}": "x" * rng.randint(1, 30),
    }
    if bad:
        kind = n % 4
        if kind == 0:
            spec["replicas"] = 50  # above maxReplicas: a rule
        elif kind == 1:
            spec["name"] = "Bad_Name"  # pattern and a rule
        elif kind == 2:
            spec["contact"] = "not an address"  # format
        else:
            spec["ports"][0]["port"] = 80  # a rule over the list
    return {"apiVersion": "bench.example.org/v1", "kind": f"Thing{i}",
            "metadata": {"name": f"thing-{n}", "namespace": "default"}, "spec": spec}


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rng = random.Random(7)
    crds = [crd(i) for i in range(CRDS)]
    with open(os.path.join(out, "crds.yaml"), "w") as f:
        f.write("".join("---\n" + json.dumps(c) + "\n" for c in crds))
    count = int(sys.argv[2]) if len(sys.argv) > 2 else RESOURCES
    resources = [resource(rng, n) for n in range(count)]
    with open(os.path.join(out, "resources.yaml"), "w") as f:
        f.write("".join("---\n" + json.dumps(r) + "\n" for r in resources))
    with open(os.path.join(out, "cases.jsonl"), "w") as f:
        for n, r in enumerate(resources):
            f.write(json.dumps({"schema": schema(n % CRDS), "value": r}) + "\n")
    with open(os.path.join(out, "schemas.json"), "w") as f:
        json.dump({f"bench.example.org/v1/Thing{i}": schema(i) for i in range(CRDS)}, f)


if __name__ == "__main__":
    main()
