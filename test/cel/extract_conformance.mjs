// Prints the conformance cases of @bufbuild/cel-spec as JSON lines:
// {"suite", "section", "test": <the original SimpleTest in proto JSON form>}.
import { pathToFileURL } from "node:url";
import { join } from "node:path";

const dir = process.argv[2];
const mod = await import(pathToFileURL(join(dir,
  "node_modules/@bufbuild/cel-spec/dist/esm/testdata/conformance.js")).href);
for (const suite of mod.tests.suites) {
  for (const section of suite.suites ?? []) {
    for (const t of section.tests ?? []) {
      console.log(JSON.stringify({ suite: suite.name, section: section.name, test: t.original }));
    }
  }
}
