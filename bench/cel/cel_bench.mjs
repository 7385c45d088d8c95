// The peer's side of cel_bench.cpp: the same rules over the same objects with
// @bufbuild/cel (installed by test/cel/setup.sh into the directory given).
import { pathToFileURL } from "node:url";
import { join } from "node:path";
import { readFileSync } from "node:fs";

const [dir, rulesPath, countArg] = process.argv.slice(2);
const count = Number(countArg ?? 5000);
const cel = await import(pathToFileURL(join(dir, "node_modules/@bufbuild/cel/dist/esm/index.js")).href);
const ext = await import(pathToFileURL(join(dir, "node_modules/@bufbuild/cel/dist/esm/ext/index.js")).href);
const rules = JSON.parse(readFileSync(rulesPath, "utf8"));

function object(i) {
  const env = [];
  for (let k = 0; k < 4; ++k) env.push({ name: (k % 2 ? "APP_" : "LOG_") + k, value: String(i * k) });
  const o = {
    replicas: BigInt(i % 120), name: "svc-" + i,
    image: i % 3 ? "registry.example/app:1" : "other/app@sha256:abc",
    ports: [{ name: "http", port: BigInt(8000 + (i % 100)) }, { name: "metrics", port: BigInt(9000 + (i % 7)) }],
    labels: new Map([["app", "a" + i], ["team", "core"]]),
    mode: i % 2 ? "Pipeline" : "Resources", env,
  };
  if (i % 5) o.tier = i % 4 ? "backend" : "edge";
  return toCel(o);
}
// Plain objects become CEL maps.
function toCel(v) {
  if (Array.isArray(v)) return v.map(toCel);
  if (v instanceof Map) return new Map([...v].map(([k, x]) => [k, toCel(x)]));
  if (v && typeof v === "object") return new Map(Object.entries(v).map(([k, x]) => [k, toCel(x)]));
  return v;
}

const env = cel.celEnv({ funcs: ext.strings });
const plans = rules.map((r) => cel.plan(env, cel.parse(r)));
const objects = [];
for (let i = 0; i < count; ++i) objects.push(object(i));
const start = performance.now();
let held = 0;
for (const o of objects) {
  for (const p of plans) if (p({ self: o }) === true) ++held;
}
const ms = performance.now() - start;
console.log(`held ${held} of ${objects.length * plans.length} in ${ms} ms`);
