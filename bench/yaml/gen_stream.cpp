// Writes a deterministic multi-document YAML stream of CRD-like documents of
// about the requested size (default 20 MB) to standard output.
//
//   yaml_bench_gen [megabytes]

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The only source of variation. Everything random below draws from it in turn, so one more or one
// fewer draw changes all the text that follows.
std::uint64_t state = 42;
// One step of the SplitMix64 generator: the state moves on by a fixed amount and a copy of it is
// mixed by shifts and multiplications. The arithmetic relies on unsigned overflow wrapping around.
std::uint64_t next() {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

const char* const kWords[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf",
                              "hotel", "india", "juliet", "kilo", "lima", "mike", "november"};
// The 14 is the length of kWords; the two must change together.
const char* word() { return kWords[next() % 14]; }

// Appends one schema property, and for an object its children too, each four columns further in.
// Called with indent 10 and depth 0, it reaches at most indent 18 at depth 2.
void property(std::string& out, int indent, int depth) {
  std::string pad(static_cast<std::size_t>(indent), ' ');
  out += pad + word() + std::to_string(next() % 100) + ":\n";
  out += pad + "  description: The " + word() + " of the " + word() +
         " resource, which the controller reconciles whenever the " + word() +
         " changes; see the documentation for details.\n";
  // The depth test comes first, so at depth 2 no number is drawn here and the recursion ends.
  // Above that about one property in three becomes an object; the others split evenly between
  // integer and string.
  if (depth < 2 && next() % 3 == 0) {
    out += pad + "  type: object\n" + pad + "  properties:\n";
    // The count is drawn once, in the initializer: two to four children.
    for (int i = 0, n = 2 + static_cast<int>(next() % 3); i < n; ++i) property(out, indent + 4, depth + 1);
    out += pad + "  required:\n" + pad + "  - " + word() + "\n";
  } else if (next() % 2 == 0) {
    out += pad + "  type: integer\n" + pad + "  format: int64\n" + pad + "  minimum: 0\n" +
           pad + "  maximum: " + std::to_string(next() % 100000) + "\n";
  } else {
    // Brings a flow sequence and both quoting styles into the stream. Without its quotes, yes
    // would be a boolean under YAML 1.1.
    out += pad + "  type: string\n" + pad + "  enum: [" + word() + ", " + word() + ", \"yes\"]\n" +
           pad + "  default: '" + word() + "'\n";
  }
}

void document(std::string& out, int i) {
  // The index keeps names distinct even when the word repeats, as in golfs7 and golfs21.
  std::string name = std::string(word()) + "s" + std::to_string(i);
  out += "---\n";
  out += "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\nmetadata:\n";
  out += "  name: " + name + ".example.velmora.io\n";
  out += "  labels:\n    app.kubernetes.io/name: " + name + "\n    app.kubernetes.io/version: \"1.0\"\n";
  out += "  annotations:\n    velmora.io/generated: \"true\"\n    velmora.io/notes: |\n"
         "      Generated for the benchmark.\n      Second line of notes.\n";
  out += "spec:\n  group: example.velmora.io\n  names:\n    kind: " + name + "\n    plural: " + name +
         "s\n    listKind: " + name + "List\n  scope: Namespaced\n  versions:\n";
  for (int v = 1; v <= 2; ++v) {
    // Only v2 is the storage version, as a CRD must have exactly one.
    out += "  - name: v" + std::to_string(v) + "\n    served: true\n    storage: " +
           (v == 2 ? "true" : "false") + "\n    schema:\n      openAPIV3Schema:\n"
           "        type: object\n        properties:\n";
    for (int p = 0, n = 3 + static_cast<int>(next() % 4); p < n; ++p) property(out, 10, 0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The shift turns megabytes into bytes in units of 1,048,576, so the default of 20 asks for
  // 20,971,520.
  std::size_t target = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20) << 20;
  std::string out;
  out.reserve(target + (1 << 16));
  // Size is checked only between documents, so the output ends with a complete one and may run
  // past the target; the extra 64 KiB reserved above leaves room for that.
  for (int i = 0; out.size() < target; ++i) document(out, i);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
