#!/usr/bin/env python3
# What a user would script instead of `vrd generate`: read an example resource
# with PyYAML, infer an OpenAPI schema from its values, write the VRD.
import sys
import yaml


def infer(v):
    if v is None or isinstance(v, str):
        return {"type": "string"}
    if isinstance(v, bool):
        return {"type": "boolean"}
    if isinstance(v, int):
        return {"type": "integer"}
    if isinstance(v, float):
        return {"type": "integer" if v.is_integer() else "number"}
    if isinstance(v, dict):
        return {"type": "object", "properties": {k: infer(x) for k, x in v.items()}}
    items = infer(v[0]) if v else {"type": "object"}
    props = {}
    for e in v:
        s = infer(e)
        if s["type"] == "object":
            props.update(s.get("properties", {}))
    if props:
        items["properties"] = props
    return {"type": "array", "items": items}


doc = yaml.safe_load(open(sys.argv[1]))
group, version = doc["apiVersion"].split("/")
kind = doc["kind"]
plural = kind.lower() + "s"
schema = {"type": "object", "required": ["spec"], "properties": {
    "spec": infer(doc["spec"]), "status": infer(doc.get("status") or {})}}
vrd = {"apiVersion": "apiextensions.velmora.io/v2", "kind": "CompositeResourceDefinition",
       "metadata": {"name": plural + "." + group},
       "spec": {"group": group, "scope": "Cluster",
                "names": {"kind": kind, "plural": plural, "categories": ["velmora"]},
                "versions": [{"name": version, "served": True, "referenceable": True,
                              "schema": {"openAPIV3Schema": schema}}]}}
with open(sys.argv[2], "w") as f:
    yaml.safe_dump(vrd, f)
