// The peer's side of the differential CEL test: reads one JSON-quoted
// expression a line from the file given, evaluates each with @bufbuild/cel
// (installed by setup.sh into DIR) and prints one JSON object a line:
//   {"value": CANONICAL}            the result, in the form below
//   {"error": "parse", "message"}   the expression does not parse
//   {"error": "eval", "message"}    evaluation failed
// CANONICAL (the same form the C++ side writes of its own values):
//   null | true | false | i:N | u:N | d:HEX16 (IEEE bits, NaN as d:nan)
//   | s:HEX (UTF-8 bytes) | b:HEX | t:NAME | [A,B] | {K:V,K:V} (sorted by K)
import { pathToFileURL } from "node:url";
import { join } from "node:path";
import { readFileSync, writeSync } from "node:fs";

const [dir, exprPath] = process.argv.slice(2);
const lib = (p) => import(pathToFileURL(join(dir, "node_modules/@bufbuild/cel/dist/esm", p)).href);
const cel = await lib("index.js");
const ext = await lib("ext/index.js");
const env = cel.celEnv({ funcs: ext.strings });

const hex = (bytes) => Buffer.from(bytes).toString("hex");
const utf8 = new TextEncoder();

function canonical(v) {
  if (v === null) return "null";
  if (typeof v === "boolean") return String(v);
  if (typeof v === "bigint") return "i:" + v.toString();
  if (typeof v === "number") {
    if (Number.isNaN(v)) return "d:nan";
    const view = new DataView(new ArrayBuffer(8));
    view.setFloat64(0, v);
    return "d:" + view.getBigUint64(0).toString(16).padStart(16, "0");
  }
  if (typeof v === "string") return "s:" + hex(utf8.encode(v));
  if (v instanceof Uint8Array) return "b:" + hex(v);
  if (cel.isCelUint(v)) return "u:" + v.value.toString();
  if (cel.isCelType(v)) return "t:" + v.name;
  if (cel.isCelList(v)) return "[" + [...v].map(canonical).join(",") + "]";
  if (cel.isCelMap(v)) {
    const entries = [...v].map(([k, x]) => canonical(k) + ":" + canonical(x));
    entries.sort();
    return "{" + entries.join(",") + "}";
  }
  return "?:" + String(v);
}

// One line as soon as each is done, so a caller that stops a run that hangs
// knows the expression at fault.
const emit = (o) => writeSync(1, JSON.stringify(o) + "\n");
for (const line of readFileSync(exprPath, "utf8").split("\n")) {
  if (line === "") continue;
  const src = JSON.parse(line);
  let parsed;
  try {
    parsed = cel.parse(src);
  } catch (e) {
    emit({ error: "parse", message: String(e.message ?? e) });
    continue;
  }
  let r;
  try {
    r = cel.plan(env, parsed)({});
  } catch (e) {
    r = cel.celError(e);
  }
  if (cel.isCelError(r)) {
    emit({ error: "eval", message: String(r.message) });
  } else {
    emit({ value: canonical(r) });
  }
}
