// The JavaScript peer: validates every resource of a YAML stream against the
// JSON schema of its kind with ajv, and prints the counts.
//
//   node ajv_validate.mjs NODE_MODULES_PARENT schemas.json resources.yaml
import { createRequire } from "node:module";
import { readFileSync } from "node:fs";
import { join, resolve } from "node:path";

const require = createRequire(join(resolve(process.argv[2]), "node_modules", "x.js"));
const Ajv = require("ajv");
const yaml = require("js-yaml");

const schemas = JSON.parse(readFileSync(process.argv[3], "utf8"));
const ajv = new Ajv({ strict: false, allErrors: true });
const validators = new Map();
for (const [k, s] of Object.entries(schemas)) validators.set(k, ajv.compile(s));
let ok = 0, bad = 0, missing = 0;
for (const doc of yaml.loadAll(readFileSync(process.argv[4], "utf8"))) {
  if (!doc) continue;
  const v = validators.get(`${doc.apiVersion}/${doc.kind}`);
  if (!v) missing++;
  else if (v(doc)) ok++;
  else bad++;
}
console.log(`Total ${ok + bad + missing} resources: ${missing} missing schemas, ${ok} success cases, ${bad} failure cases`);
