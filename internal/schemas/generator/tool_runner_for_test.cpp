/*
 * Stands in for a container run: the caller's tree is copied into a fresh in-memory tree, a
 * scripted function changes it there, and everything is copied back. `tree` and `files_of` convert
 * between a map of files and a filesystem, and `writes` makes a scripted function from such a map;
 * `tree` and `writes` both store files through `put`. The definition texts and `with_kind` supply
 * input for those trees.
 */
#include "internal/schemas/generator/tool_runner_for_test.h"

#include "internal/filesystem/filesystem.h"
#include "platform/fs/base_path.h"

namespace velmora::internal::schemas::generator::testing {

std::unique_ptr<fs::FileSystem> tree(const Files& files) {
  auto fs = fs::new_memory_filesystem();
  for (const auto& [path, data] : files) {
    // The first failed write gives a null tree, so callers check the pointer before using it.
    if (auto r = put(*fs, path, data); !r) return nullptr;
  }
  return fs;
}

Files files_of(const fs::FileSystem& fs) {
  Files out;
  (void)fs::walk_tree(fs, ".", [&](const std::string& path, const fs::FileInfo* info,
                                   const Error*) -> Result<void> {
    // An unreadable file is listed with empty contents.
    if (info != nullptr && info->is_regular()) out[path] = fs.read_file(path).value_or("");
    return {};
  });
  return out;
}

Result<void> put(fs::FileSystem& fs, const std::string& path, std::string_view data) {
  if (auto r = fs.mkdir_all(fs::dir(path), 0755); !r) return r;
  return fs.write_file(path, data, 0644);
}

Result<void> ScriptedRunner::generate(const Ctx&, fs::FileSystem& fs, std::string_view base_folder,
                                      std::string_view, std::string_view image_ref,
                                      const std::vector<std::string>& cmd,
                                      const std::vector<runner::Option>&) {
  ++calls;
  image = std::string(image_ref);
  command = cmd;
  auto container = fs::new_memory_filesystem();
  fs::BasePathFileSystem input(*container, std::string(base_folder));
  if (auto r = filesystem::copy_files_between_fs(fs, input); !r) return r;
  // The tool gets the container's root, not the `input` view: with base folder "in", the caller's
  // a.yaml is at in/a.yaml.
  if (auto r = tool_(*container); !r) return r;
  // This copy starts at the root too, so inputs the tool leaves in place come back under the base
  // folder.
  return filesystem::copy_files_between_fs(*container, fs);
}

ScriptedRunner::Tool writes(Files files) {
  return [files = std::move(files)](fs::FileSystem& container) -> Result<void> {
    for (const auto& [path, data] : files) {
      if (auto r = put(container, path, data); !r) return r;
    }
    return {};
  };
}

// v1beta1 is served but not stored and limits region to two values; v1 is the stored version and
// takes any string, so the two can be told apart in the output.
const std::string kBucketCRD = R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata:
  name: buckets.s3.aws.example.io
spec:
  group: s3.aws.example.io
  names: {kind: Bucket, listKind: BucketList, plural: buckets, singular: bucket}
  scope: Cluster
  versions:
  - name: v1beta1
    served: true
    storage: false
    schema:
      openAPIV3Schema:
        type: object
        properties:
          apiVersion: {type: string}
          kind: {type: string}
          metadata: {type: object}
          spec:
            type: object
            required: [region]
            properties:
              region: {type: string, enum: [eu-west-1, us-east-1]}
              versioning: {type: boolean}
              tags: {type: object, additionalProperties: {type: string}}
  - name: v1
    served: true
    storage: true
    schema:
      openAPIV3Schema:
        type: object
        properties:
          apiVersion: {type: string}
          kind: {type: string}
          metadata: {type: object}
          spec:
            type: object
            properties:
              region: {type: string}
)";

const std::string kNetworkVRD = R"(apiVersion: apiextensions.velmora.io/v1
kind: CompositeResourceDefinition
metadata:
  name: xnetworks.example.org
spec:
  group: example.org
  names: {kind: XNetwork, plural: xnetworks}
  claimNames: {kind: Network, plural: networks}
  versions:
  - name: v1alpha1
    referenceable: true
    served: true
    schema:
      openAPIV3Schema:
        type: object
        properties:
          spec:
            type: object
            properties:
              cidr: {type: string}
)";

// Just the first "Bucket" and the group line change; listKind, plural and the metadata name keep
// their text. `crd` must contain both texts, of 6 and 24 characters, since `replace` throws
// std::out_of_range when `find` gives npos.
std::string with_kind(std::string crd, std::string_view kind, std::string_view group) {
  crd.replace(crd.find("Bucket"), 6, kind);
  crd.replace(crd.find("group: s3.aws.example.io"), 24, "group: " + std::string(group));
  return crd;
}

}  // namespace velmora::internal::schemas::generator::testing
