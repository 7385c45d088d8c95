#!/usr/bin/env python3
"""The Python peer: validates every resource of a YAML stream against the JSON
schema of its kind with python3-jsonschema, and prints the counts.

    py_validate.py schemas.json resources.yaml
"""
import json
import sys

import jsonschema
import yaml

Loader = getattr(yaml, "CSafeLoader", yaml.SafeLoader)
schemas = json.load(open(sys.argv[1]))
validators = {k: jsonschema.Draft7Validator(s) for k, s in schemas.items()}
ok = bad = missing = 0
with open(sys.argv[2]) as f:
    for doc in yaml.load_all(f, Loader=Loader):
        if not doc:
            continue
        v = validators.get(doc.get("apiVersion", "") + "/" + doc.get("kind", ""))
        if v is None:
            missing += 1
        elif any(True for _ in v.iter_errors(doc)):
            bad += 1
        else:
            ok += 1
print("Total %d resources: %d missing schemas, %d success cases, %d failure cases"
      % (ok + bad + missing, missing, ok, bad))
