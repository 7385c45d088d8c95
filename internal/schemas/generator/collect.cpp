/*
 * Turns the CRD and VRD YAML files of a tree into OpenAPI documents, one per CRD version. The walk
 * reads each file's kind and then takes one of two paths: a CRD is decoded from the value already
 * parsed, while a VRD is first converted to CRD files in an in-memory filesystem, which are read
 * back as text. Both paths end in add_documents, which appends to one shared output list. An error
 * from the walk discards everything collected so far.
 */
#include <algorithm>

#include "apis/apiextensions/v1/register.h"
#include "internal/filesystem/filesystem.h"
#include "internal/schemas/generator/generator.h"
#include "internal/schemas/generator/inputs.h"
#include "platform/gofmt/quote.h"
#include "platform/kube/codec.h"
#include "platform/yaml/reader.h"

namespace velmora::internal::schemas::generator {
namespace {

Result<void> add_documents(std::vector<GoOpenAPI>& out, crd::CustomResourceDefinition crd) {
  // The vendored schemas are kept once for all documents, not copied into each.
  auto docs = crd::to_openapi(crd, {.vendored = false});
  // The CRD is still whole at this point: the conversion reads the schemas that the next loop
  // drops, and only then may the CRD be moved into shared storage.
  if (!docs) return std::unexpected(std::move(docs).error());
  // The documents hold the schemas; the CRD kept beside them needs none.
  for (auto& v : crd.spec.versions) v.schema.reset();
  auto shared = std::make_shared<const crd::CustomResourceDefinition>(std::move(crd));
  for (auto& [version, doc] : *docs) {
    // Asked of the shared copy, because `crd` has been moved from by now.
    const kube::Map<json::Value>* vendored = &crd::vendored_components(*shared, version);
    out.push_back(
        GoOpenAPI{.crd = shared, .version = version, .spec = std::move(doc), .vendored = vendored});
  }
  return {};
}

Result<void> add_crd_text(std::vector<GoOpenAPI>& out, std::string_view data,
                          const std::string& path) {
  auto crd = kube::decode_yaml<crd::CustomResourceDefinition>(data);
  if (!crd)
    return wrap(std::move(crd).error(), "failed to unmarshal CRD file " + gofmt::quote(path));
  return add_documents(out, std::move(*crd));
}

}  // namespace

std::vector<const kube::Map<json::Value>*> component_layers(const GoOpenAPI& doc) {
  std::vector<const kube::Map<json::Value>*> layers;
  // Own components come last so that they win over vendored ones of the same name. The pointers
  // are borrowed, so `doc` must outlive the result.
  if (doc.vendored) layers.push_back(doc.vendored);
  if (doc.spec.components) layers.push_back(&doc.spec.components->schemas);
  return layers;
}

Result<std::vector<GoOpenAPI>> go_collect_openapis(const fs::FileSystem& fs) {
  auto work = fs::new_memory_filesystem();
  // process_vrd gets this directory for its output, and all VRDs of the walk share it.
  if (auto r = work->mkdir_all("workdir", 0755); !r) return std::unexpected(std::move(r).error());
  std::vector<GoOpenAPI> out;
  auto walked = filesystem::walk(fs, ".", [&](const std::string& path, const fs::FileInfo* info,
                                              const Error* err) -> Result<void> {
    if (err) return std::unexpected(*err);
    if (info->is_dir) return {};
    const std::string ext = extension(path);
    if (ext != ".yaml" && ext != ".yml") return {};
    auto data = fs.read_file(path);
    if (!data) return wrap(std::move(data).error(), "failed to read file " + gofmt::quote(path));
    auto value = yaml::parse(*data);
    if (!value) return wrap(std::move(value).error(), "failed to parse file " + gofmt::quote(path));
    auto type = kube::decode<kube::TypeMeta>(*value);
    if (!type) return wrap(std::move(type).error(), "failed to parse file " + gofmt::quote(path));
    if (type->kind == apis::apiextensions::v1::kCompositeResourceDefinitionKind) {
      auto files = crd::process_vrd(*work, *data, path, "workdir");
      if (!files) return std::unexpected(std::move(files).error());
      for (const std::string& file : {files->composite_crd_path, files->claim_crd_path}) {
        // An empty path is skipped, so a VRD may yield fewer than two CRDs. Composite documents
        // come before claim documents.
        if (file.empty()) continue;
        auto text = work->read_file(file);
        if (!text)
          return wrap(std::move(text).error(), "failed to read file " + gofmt::quote(file));
        // An unmarshal error here names the generated file, not the VRD it came from.
        if (auto r = add_crd_text(out, *text, file); !r) return r;
      }
      return {};
    }
    if (type->kind == apis::k8s::apiextensions::v1::kCustomResourceDefinitionKind) {
      // The document is parsed already; decoding it again from the text would double the work.
      auto crd = kube::decode<crd::CustomResourceDefinition>(*value);
      if (!crd) {
        return wrap(kube::codec::yaml_decode_error(std::move(crd).error()),
                    "failed to unmarshal CRD file " + gofmt::quote(path));
      }
      return add_documents(out, std::move(*crd));
    }
    return {};
  });
  if (!walked) return std::unexpected(std::move(walked).error());
  return out;
}

}  // namespace velmora::internal::schemas::generator
