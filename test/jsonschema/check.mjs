// Compiles every *.schema.json file of a directory with ajv (JSON Schema
// 2020-12, strict mode) and validates samples against them.
// node check.mjs PEERS_DIR SCHEMA_DIR SAMPLES_FILE
// SAMPLES_FILE holds one JSON object a line: {"name", "schema", "object",
// "valid"}. Prints one line per sample, "ok NAME" or "mismatch NAME: ...",
// and exits 1 when a schema does not compile.
import { createRequire } from "node:module";
import fs from "node:fs";
import path from "node:path";

const [peers, schemaDir, samplesFile] = process.argv.slice(2);
const require = createRequire(path.join(peers, "package.json"));
const Ajv2020 = require("ajv/dist/2020").default;
const ajv = new Ajv2020({ strict: true, strictTypes: false, allErrors: true });
// OpenAPI's number and string formats carry no rule JSON Schema checks here.
for (const f of ["int32", "int64", "float", "double", "byte", "date-time", "int-or-string", "date"]) {
  ajv.addFormat(f, true);
}
for (const name of fs.readdirSync(schemaDir).filter((n) => n.endsWith(".schema.json")).sort()) {
  ajv.addSchema(JSON.parse(fs.readFileSync(path.join(schemaDir, name), "utf8")), name);
}
try {
  for (const name of Object.keys(ajv.schemas)) ajv.getSchema(name);
} catch (e) {
  console.log("compile error: " + e.message);
  process.exit(1);
}
for (const line of fs.readFileSync(samplesFile, "utf8").split("\n")) {
  if (!line.trim()) continue;
  const s = JSON.parse(line);
  const validate = ajv.getSchema(s.schema);
  if (!validate) {
    console.log(`mismatch ${s.name}: no schema ${s.schema}`);
    continue;
  }
  const valid = validate(s.object);
  if (valid === s.valid) {
    console.log(`ok ${s.name}`);
  } else {
    console.log(`mismatch ${s.name}: valid=${valid} ${JSON.stringify(validate.errors)}`);
  }
}
