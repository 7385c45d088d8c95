#include "internal/schemas/generator/golang.h"

#include <map>

#include "internal/filesystem/filesystem.h"
#include "internal/schemas/generator/generator.h"
#include "internal/schemas/generator/inputs.h"
#include "internal/version/version.h"
#include "platform/gofmt/excerpt.h"
#include "platform/gogen/gogen.h"
#include "platform/kube/codec.h"
#include "platform/text/text.h"

namespace velmora::internal::schemas::generator {
namespace {

// The imports every generated file carries, each used once in the header so
// that the file builds whatever its types need.
const std::vector<gosrc::Import>& header_imports() {
  static const std::vector<gosrc::Import> kImports = {
      {"", "encoding/json"}, {"", "fmt"}, {"", "time"}};
  return kImports;
}

// Aliases that may stand in generated code, and the packages they name.
constexpr std::pair<std::string_view, std::string_view> kAliasImports[] = {
    {"metacorev1", "dev.velmora.io/models/io/k8s/core/meta/v1"},
    {"metav1", "dev.velmora.io/models/io/k8s/meta/v1"},
    {"corev1", "dev.velmora.io/models/io/k8s/core/v1"},
    {"resourcev1", "dev.velmora.io/models/io/k8s/resource/v1"},
    {"runtimev1", "dev.velmora.io/models/io/k8s/runtime/v1"},
    {"intstrv1", "dev.velmora.io/models/io/k8s/util/v1"},
    {"autoscalingv1", "dev.velmora.io/models/io/k8s/autoscaling/v1"},
};

// The group text and file name stem of each shared package's file, by mode.
struct SharedFile {
  std::string_view package_name, crd_group, openapi_group, stem;
};
constexpr SharedFile kSharedFiles[] = {
    {"io.k8s.apimachinery.pkg.apis.meta.v1", "meta.k8s.io", "meta.core.k8s.io", "meta"},
    {"io.k8s.apimachinery.pkg.runtime", "runtime.k8s.io", "runtime.k8s.io", "runtime"},
    {"io.k8s.api.core.v1", "core.k8s.io", "core.k8s.io", "core"},
    {"io.k8s.apimachinery.pkg.util.intstr", "util.k8s.io", "util.k8s.io", "intstr"},
    {"io.k8s.apimachinery.pkg.api.resource", "resource.k8s.io", "resource.k8s.io", "resource"},
    {"io.k8s.api.autoscaling.v1", "autoscaling", "autoscaling", "autoscaling"},
};

constexpr std::string_view kGoMod = "module dev.velmora.io/models\n\ngo 1.19\n";

void fix_missing_imports(gosrc::File& file) {
  for (const auto& [alias, path] : kAliasImports) {
    if (gosrc::uses_qualifier(file, alias) && !gosrc::imports_path(file, path)) {
      gosrc::add_named_import(file, alias, path);
    }
  }
}

Result<std::unique_ptr<fs::FileSystem>> initialize_schema_fs() {
  auto out = fs::new_memory_filesystem();
  if (auto r = out->mkdir_all("models", 0755); !r) {
    return wrap(std::move(r).error(), "failed to create models directory");
  }
  if (auto r = out->write_file("models/go.mod", kGoMod, 0644); !r) {
    return wrap(std::move(r).error(), "failed to write go.mod");
  }
  // The module requires nothing, so it has no checksums to record.
  if (auto r = out->write_file("models/go.sum", "", 0644); !r) {
    return wrap(std::move(r).error(), "failed to write go.sum");
  }
  return out;
}

Result<void> write_go_code(fs::FileSystem& out, std::string_view group, std::string_view stem,
                           std::string_view version, const gosrc::File& file) {
  auto path = go_schema_path(group, stem, version);
  if (!path) return std::unexpected(std::move(path).error());
  if (auto r = out.mkdir_all(fs::dir(*path), 0755); !r) {
    return wrap(std::move(r).error(), "failed to create directory for schemas");
  }
  if (auto r = out.write_file(*path, gosrc::print(file), 0644); !r) {
    return wrap(std::move(r).error(), "failed to write go code to file");
  }
  return {};
}

openapi::Document components_document(kube::Map<json::Value> schemas) {
  openapi::Document doc{.openapi = "3.0.0"};
  doc.components = openapi::Components{.schemas = std::move(schemas)};
  return doc;
}

const SharedFile* shared_file_of(std::string_view schema_name) {
  for (const SharedFile& f : kSharedFiles) {
    if (schema_name.find(f.package_name) != std::string_view::npos) return &f;
  }
  return nullptr;
}

// The shared Kubernetes schemas of all documents by package (in the order
// of kSharedFiles), a later document's schema replacing an earlier one.
// `layers`: the component schemas of every document, in order, a later
// schema replacing an earlier one of the same name.
std::vector<std::pair<const SharedFile*, kube::Map<json::Value>>> shared_schemas(
    const std::vector<const kube::Map<json::Value>*>& layers) {
  // The schemas are copied once each, after the last one of each name is known.
  std::map<const SharedFile*, std::map<std::string_view, const json::Value*>> by_file;
  for (const kube::Map<json::Value>* layer : layers) {
    for (const auto& [name, schema] : layer->entries()) {
      if (const SharedFile* f = shared_file_of(name)) by_file[f][name] = &schema;
    }
  }
  std::vector<std::pair<const SharedFile*, kube::Map<json::Value>>> out;
  for (const SharedFile& f : kSharedFiles) {
    auto it = by_file.find(&f);
    if (it == by_file.end()) continue;
    kube::Map<json::Value> schemas = kube::Map<json::Value>::empty_map();
    for (const auto& [name, schema] : it->second) schemas.entries().emplace(name, *schema);
    out.emplace_back(&f, std::move(schemas));
  }
  return out;
}

Result<void> write_shared_packages(fs::FileSystem& out,
                                   const std::vector<const kube::Map<json::Value>*>& layers,
                                   bool crd_mode) {
  for (auto& [file, schemas] : shared_schemas(layers)) {
    const bool meta = file == &kSharedFiles[0];
    std::vector<Pass> passes = {go_rename_types, go_rename_enums, go_replace_number_with_int,
                                go_remove_required};
    if (crd_mode) {
      passes.push_back(meta ? go_reference_k8s_types : go_reference_k8s_types_for_crds);
    } else {
      passes.push_back(go_reference_k8s_types);
      passes.push_back(go_add_defaults);
    }
    auto code = generate_go(components_document(std::move(schemas)), "v1", passes);
    if (!code) return std::unexpected(std::move(code).error());
    fix_k8s_type_names(*code);
    remove_self_imports(*code, file->package_name);
    const std::string_view group = crd_mode ? file->crd_group : file->openapi_group;
    if (auto r = write_go_code(out, group, file->stem, "v1", *code); !r) return r;
  }
  return {};
}

// The group key of a schema: "group/version" from the first entry of its
// x-kubernetes-group-version-kind, when both are set and the group is not "core".
std::string gvk_key(const json::Value& schema) {
  const json::Value* gvk = schema.find("x-kubernetes-group-version-kind");
  if (!gvk || !gvk->is_array() || gvk->as_array().empty()) return "";
  const json::Value& first = gvk->as_array().front();
  const json::Value* group = first.find("group");
  const json::Value* version = first.find("version");
  if (!group || !group->is_string() || !version || !version->is_string()) return "";
  if (group->as_string().empty() || version->as_string().empty() || group->as_string() == "core")
    return "";
  return group->as_string() + "/" + version->as_string();
}

Result<void> generate_gvk_group_code(fs::FileSystem& out, const std::string& key,
                                     const kube::Map<json::Value>& group_schemas,
                                     const openapi::Document& source) {
  const std::size_t slash = key.find('/');
  const std::string group = key.substr(0, slash);
  const std::string version = key.substr(slash + 1);
  const std::string stem = group.substr(0, group.find('.'));
  // A group whose own schemas all belong to shared packages (the
  // autoscaling/v1 Scale that the apps document carries) has no types of its
  // own: its file would replace the shared package's file, so it is not written.
  bool own = false;
  for (const auto& [name, schema] : group_schemas.entries()) own = own || !shared_file_of(name);
  if (!own) return {};
  kube::Map<json::Value> schemas = group_schemas;
  for (const auto& [name, schema] : source.components->schemas.entries())
    schemas.entries()[name] = schema;
  openapi::Document doc = components_document(std::move(schemas));
  for (Pass p : {go_rename_types, go_rename_enums, go_replace_number_with_int, go_remove_required,
                 go_reference_k8s_types, go_remove_k8s, go_keep_only_components}) {
    p(doc);
  }
  if (!doc.components || doc.components->schemas.size() == 0) return {};
  auto code = generate_go(doc, version, {go_add_defaults});
  if (!code) return std::unexpected(std::move(code).error());
  return write_go_code(out, group, stem, version, *code);
}

// Go reads ".json" files in any case.
bool json_any_case(std::string_view path) { return text::ascii_lower(path).ends_with(".json"); }

class GoGenerator final : public Interface {
 public:
  Result<std::unique_ptr<fs::FileSystem>> generate_from_crd(const Ctx&,
                                                            const fs::FileSystem& documents,
                                                            runner::SchemaRunner&) const override {
    auto collected = go_collect_openapis(documents);
    if (!collected) return std::unexpected(std::move(collected).error());
    if (collected->empty()) return nullptr;
    auto out = initialize_schema_fs();
    if (!out) return out;
    std::vector<const kube::Map<json::Value>*> layers;
    for (const GoOpenAPI& g : *collected) {
      for (const kube::Map<json::Value>* l : component_layers(g)) layers.push_back(l);
    }
    if (auto r = write_shared_packages(**out, layers, true); !r)
      return std::unexpected(std::move(r).error());
    // The documents lack the vendored schemas, which would be no more than
    // marked by the passes before goRemoveK8s drops them: each pass changes
    // one component at a time.
    for (const GoOpenAPI& g : *collected) {
      auto code = generate_go(g.spec, g.version,
                              {go_rename_types, go_rename_enums, go_replace_number_with_int,
                               go_remove_required, go_reference_k8s_types_for_crds, go_remove_k8s,
                               go_keep_only_components});
      if (!code) return std::unexpected(std::move(code).error());
      if (auto r =
              write_go_code(**out, g.crd->spec.group, g.crd->spec.names.kind, g.version, *code);
          !r) {
        return std::unexpected(std::move(r).error());
      }
    }
    return out;
  }

  Result<std::unique_ptr<fs::FileSystem>> generate_from_openapi(
      const Ctx&, const fs::FileSystem& documents, runner::SchemaRunner&) const override {
    auto specs = collect_openapi_documents(documents, json_any_case, "failed to read file");
    if (!specs) return std::unexpected(std::move(specs).error());
    if (specs->empty()) return nullptr;
    auto out = initialize_schema_fs();
    if (!out) return out;
    std::vector<const kube::Map<json::Value>*> layers;
    for (const openapi::Document& d : *specs) {
      if (d.components) layers.push_back(&d.components->schemas);
    }
    if (auto r = write_shared_packages(**out, layers, false); !r)
      return std::unexpected(std::move(r).error());
    for (const openapi::Document& d : *specs) {
      std::map<std::string, kube::Map<json::Value>> groups;
      for (const auto& [name, schema] : d.components->schemas.entries()) {
        if (std::string key = gvk_key(schema); !key.empty()) groups[key].entries()[name] = schema;
      }
      for (const auto& [key, schemas] : groups) {
        if (auto r = generate_gvk_group_code(**out, key, schemas, d); !r) {
          return std::unexpected(std::move(r).error());
        }
      }
    }
    return out;
  }

  std::string language() const override { return "go"; }
};

}  // namespace

Result<gosrc::File> generate_go(const openapi::Document& document, std::string_view package_name,
                                const std::vector<Pass>& passes) {
  openapi::Document doc = document;
  for (Pass p : passes) p(doc);
  const std::string package(package_name);
  const std::string marker =
      "Code generated by velmora " + std::string(version::version()) + " DO NOT EDIT.";
  gogen::Options options{
      .package_name = package,
      .doc = gosrc::doc_comment("Package " + package + " contains generated models.\n\n" + marker),
      .imports = header_imports(),
      .header = {gosrc::Decl{.kind = gosrc::Decl::Kind::kVars,
                             .vars = {{"_", gosrc::Code::qualified("json", "Marshal")},
                                      {"_", gosrc::Code::qualified("fmt", "Errorf")},
                                      {"_", gosrc::Code::qualified("time", "Now")}}}}};
  auto file = gogen::generate(doc, options);
  if (!file) return wrap(std::move(file).error(), "failed to generate go code from OpenAPI schema");
  fix_missing_imports(*file);
  return file;
}

void fix_k8s_type_names(gosrc::File& file) {
  static const std::map<std::string, std::string, std::less<>> kNames = {
      {"IoK8SApimachineryPkgApisMetaV1Time", "Time"},
      {"IoK8SApimachineryPkgApisMetaV1MicroTime", "MicroTime"},
      {"IoK8SApimachineryPkgUtilIntstrIntOrString0", "Int"},
      {"FromIoK8SApimachineryPkgUtilIntstrIntOrString0", "FromInt"},
      {"AsIoK8SApimachineryPkgUtilIntstrIntOrString0", "AsInt"},
      {"MergeIoK8SApimachineryPkgUtilIntstrIntOrString0", "MergeInt"},
      {"IoK8SApimachineryPkgUtilIntstrIntOrString1", "String"},
      {"FromIoK8SApimachineryPkgUtilIntstrIntOrString1", "FromString"},
      {"AsIoK8SApimachineryPkgUtilIntstrIntOrString1", "AsString"},
      {"MergeIoK8SApimachineryPkgUtilIntstrIntOrString1", "MergeString"},
  };
  gosrc::rename_identifiers(file, kNames);
}

void remove_self_imports(gosrc::File& file, std::string_view package_name) {
  for (const SharedPackage& row : shared_packages()) {
    if (row.package_name != package_name) continue;
    gosrc::delete_import(file, row.import_path, row.alias);
    gosrc::unqualify(file, row.alias);
    return;
  }
}

Result<std::string> go_schema_path(std::string_view group, std::string_view stem,
                                   std::string_view version) {
  std::string file = text::ascii_lower(stem) + ".go";
  std::string dir;
  if (group == "meta.core.k8s.io") {
    dir = "io/k8s/core/meta";
  } else if (group == "apps" || group == "batch" || group == "policy" || group == "autoscaling") {
    dir = "io/k8s/" + std::string(group);
  } else {
    std::string_view rest = group;
    while (!rest.empty()) {
      const std::size_t dot = rest.rfind('.');
      const std::string_view label = dot == std::string_view::npos ? rest : rest.substr(dot + 1);
      dir = dir.empty() ? std::string(label) : dir + "/" + std::string(label);
      rest = dot == std::string_view::npos ? std::string_view() : rest.substr(0, dot);
    }
  }
  // Each name is one element: a separator inside one would reach elsewhere.
  for (std::string_view name : {version, stem}) {
    if (name.empty() || name.find_first_of("/\\") != std::string_view::npos || name == "." ||
        name == "..") {
      return fail(Code::kInvalidArgument,
                  "refusing to write Go code for " + gofmt::quote_excerpt(group) + " " +
                      gofmt::quote_excerpt(version) + " " + gofmt::quote_excerpt(stem));
    }
  }
  return path_inside("models", fs::join(fs::join(dir, version), file));
}

std::unique_ptr<Interface> new_go_generator() { return std::make_unique<GoGenerator>(); }

}  // namespace velmora::internal::schemas::generator
