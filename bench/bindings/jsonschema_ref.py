#!/usr/bin/env python3
"""JSON Schema files of every CRD file of a directory, the few lines a user
would write with PyYAML: each version's schema loses the OpenAPI keywords
JSON Schema lacks (nullable, example, the x- extensions), objects without
additionalProperties get false, and it is written compactly as
<reversed group>-<version>-<kind>.schema.json.

    jsonschema_ref.py CRDS_DIR OUT_DIR
"""
import json
import os
import sys

import yaml

Loader = getattr(yaml, "CSafeLoader", yaml.SafeLoader)


def convert(s):
    if not isinstance(s, dict):
        return s
    out = {}
    for k, v in s.items():
        if k.startswith("x-") or k in ("nullable", "example"):
            continue
        if k == "properties":
            v = {n: convert(p) for n, p in v.items()}
        elif k in ("items", "additionalProperties", "not"):
            v = convert(v)
        elif k in ("allOf", "anyOf", "oneOf"):
            v = [convert(e) for e in v]
        out[k] = v
    if out.get("type") == "object" and "additionalProperties" not in out:
        out["additionalProperties"] = False
    return out


src, dst = sys.argv[1], sys.argv[2]
for name in sorted(os.listdir(src)):
    if not name.endswith((".yaml", ".yml")):
        continue
    with open(os.path.join(src, name)) as f:
        crd = yaml.load(f, Loader=Loader)
    spec = crd["spec"]
    prefix = "-".join(reversed(spec["group"].split(".")))
    for v in spec["versions"]:
        schema = convert(v.get("schema", {}).get("openAPIV3Schema", {"type": "object"}))
        path = os.path.join(dst, "%s-%s-%s.schema.json" % (prefix, v["name"], spec["names"]["kind"]))
        with open(path, "w") as f:
            json.dump(schema, f, separators=(",", ":"), sort_keys=True)
