/*
 * Picks the CustomResourceDefinitions out of a parsed package, names each by what its spec says
 * and stores its YAML in a new in-memory filesystem, which is handed over only when no step
 * failed.
 */
#include "internal/vpkg/crdfs.h"

#include <string>

#include "internal/filesystem/filesystem.h"
#include "platform/kube/unstructured.h"
#include "platform/yaml/emitter.h"

namespace velmora::internal::vpkg {
namespace {

// A missing path and a value that is not a string both give an empty string, so a name is still
// put together and object_file_path decides whether it will do.
std::string text_at(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* f = kube::nested_field(v, path);
  return f && f->is_string() ? f->as_string() : std::string();
}


}  // namespace

Result<std::unique_ptr<fs::FileSystem>> crd_filesystem(
    const ::velmora::vpkg::parser::Package& pkg) {
  auto out = fs::new_memory_filesystem();
  for (const auto& object : pkg.get_objects()) {
    const kube::GroupVersionKind gvk = object->group_version_kind();
    if (gvk.group != "apiextensions.k8s.io" || gvk.kind != "CustomResourceDefinition" ||
        (gvk.version != "v1" && gvk.version != "v1beta1")) {
      // A CRD of another version is passed over like any other object, without an error.
      continue;
    }
    const json::Value doc = object->to_json();
    // Named as the CRD must be: its plural and group, which the package sets.
    auto file = filesystem::object_file_path(
        "", text_at(doc, {"spec", "names", "plural"}) + "." + text_at(doc, {"spec", "group"}),
        ".yaml");
    if (!file) return wrap(std::move(file).error(), "cannot name the file of a CRD");
    auto yaml = yaml::emit(doc);
    if (!yaml) return wrap(std::move(yaml).error(), "cannot marshal CRD " + *file);
    if (auto w = out->write_file_atomic(*file, *yaml, 0644); !w) {
      return wrap(std::move(w).error(), "cannot write CRD " + *file);
    }
  }
  return out;
}

}  // namespace velmora::internal::vpkg
