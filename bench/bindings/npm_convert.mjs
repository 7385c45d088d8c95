// The peer of the JSON Schema generator: every component schema of the
// OpenAPI documents (JSON) in DOCS_DIR converted by
// @openapi-contrib/openapi-schema-to-json-schema and written to
// OUT_DIR/<name with "." as "-">.schema.json.
// node npm_convert.mjs PEERS_DIR DOCS_DIR OUT_DIR
import { createRequire } from "node:module";
import fs from "node:fs";
import path from "node:path";

const [peers, docs, out] = process.argv.slice(2);
const require = createRequire(path.join(peers, "package.json"));
const { openapiSchemaToJsonSchema } = require("@openapi-contrib/openapi-schema-to-json-schema");
const merged = {};
for (const name of fs.readdirSync(docs).filter((n) => n.endsWith(".json")).sort()) {
  const doc = JSON.parse(fs.readFileSync(path.join(docs, name), "utf8"));
  Object.assign(merged, (doc.components || {}).schemas || {});
}
for (const [name, schema] of Object.entries(merged)) {
  const converted = openapiSchemaToJsonSchema(schema);
  fs.writeFileSync(path.join(out, name.replaceAll(".", "-") + ".schema.json"), JSON.stringify(converted));
}
