// A stand-in for the KCL command-line tool's CRD import, as the KCL bindings
// generator runs it: "kcl import -m crd -s FILE". For every version of the
// CRD in FILE it writes models/<version>/<group labels>_<version>_<kind
// words>.k (a schema of the version's properties, written by the in-process
// KCL writer), and beside them the Kubernetes object-metadata models under
// models/k8s/ and models/kcl.mod, as the real tool lays them out. Anything
// else on the command line, or a file that is no CRD, fails with status 2.

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/kcl/kcl.h"
#include "platform/json/value.h"
#include "platform/openapi/document.h"
#include "platform/yaml/reader.h"

namespace {

namespace stdfs = std::filesystem;
using velmora::json::Value;

constexpr std::string_view kObjectMeta =
    "\"\"\"\nstand-in KCL import: Kubernetes object metadata\n\"\"\"\n"
    "schema ObjectMeta:\n"
    "    annotations?: {str:str}\n"
    "    labels?: {str:str}\n"
    "    managedFields?: [ManagedFieldsEntry]\n"
    "    name?: str\n"
    "    namespace?: str\n";
constexpr std::string_view kManagedFieldsEntry =
    "\"\"\"\nstand-in KCL import: managed fields\n\"\"\"\n"
    "schema ManagedFieldsEntry:\n"
    "    manager?: str\n"
    "    operation?: str\n";
constexpr std::string_view kModule =
    "[package]\nname = \"models\"\nedition = \"v0.11.2\"\nversion = \"0.0.1\"\n";

int usage(const std::string& why) {
  std::cerr << "kcl: " << why << "\n";
  return 2;
}

void write(const stdfs::path& p, std::string_view text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// "CompositeResource" gives "composite_resource".
std::string snake(const std::string& kind) {
  std::string out;
  for (std::size_t i = 0; i < kind.size(); ++i) {
    const char c = kind[i];
    if (c >= 'A' && c <= 'Z') {
      if (i > 0) out += '_';
      out += static_cast<char>(c + 32);
    } else {
      out += c;
    }
  }
  return out;
}

std::string text(const Value* v) { return v != nullptr && v->is_string() ? v->as_string() : ""; }

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() != 5 || args[0] != "import" || args[1] != "-m" || args[2] != "crd" ||
      args[3] != "-s") {
    return usage("expected: import -m crd -s FILE");
  }
  std::ifstream in(args[4], std::ios::binary);
  if (!in) return usage("cannot read " + args[4]);
  std::stringstream data;
  data << in.rdbuf();
  auto crd = velmora::yaml::parse(data.str());
  if (!crd || text(crd->find("kind")) != "CustomResourceDefinition") {
    return usage(args[4] + " holds no CustomResourceDefinition");
  }
  const Value* spec = crd->find("spec");
  const Value* names = spec != nullptr ? spec->find("names") : nullptr;
  const Value* versions = spec != nullptr ? spec->find("versions") : nullptr;
  if (names == nullptr || versions == nullptr || !versions->is_array()) {
    return usage(args[4] + " names no kind or versions");
  }
  const std::string group = text(spec->find("group"));
  const std::string kind = text(names->find("kind"));
  std::string labels = group;
  for (char& c : labels) c = c == '.' ? '_' : c;
  for (const Value& version : versions->as_array()) {
    const std::string name = text(version.find("name"));
    const Value* schema = version.find("schema");
    const Value* open_api = schema != nullptr ? schema->find("openAPIV3Schema") : nullptr;
    velmora::openapi::Document doc;
    const std::string schema_name = group + "." + name + "." + kind;
    const std::string kcl = velmora::internal::kcl::generate_kcl_file(
        schema_name, open_api != nullptr ? *open_api : Value(velmora::json::Object{}), doc);
    write(stdfs::path("models") / name / (labels + "_" + name + "_" + snake(kind) + ".k"), kcl);
  }
  write("models/k8s/apimachinery/pkg/apis/meta/v1/object_meta.k", kObjectMeta);
  write("models/k8s/apimachinery/pkg/apis/meta/v1/managed_fields_entry.k", kManagedFieldsEntry);
  write("models/kcl.mod", kModule);
  return 0;
}
