#pragma once

// The input files of a render, read into records: the VR, the Composition,
// the VRD, the Functions, credentials, observed and required resources and
// OpenAPI schemas. Every loader reads through the filesystem it is given and
// takes "-" as an ordinary file name. A list keeps the documents' order, file
// by file; the first document that fails ends the load with nothing returned.

#include <string>
#include <vector>

#include "apis/apiextensions/v1/composite_resource_definition.h"
#include "apis/apiextensions/v1/composition.h"
#include "apis/k8s/apiextensions/v1/crd.h"
#include "apis/k8s/core/v1/secret.h"
#include "apis/pkg/v1/kinds.h"
#include "pkg/resource/unstructured/composed/composed.h"
#include "pkg/resource/unstructured/composite/composite.h"
#include "platform/errors/error.h"
#include "platform/fs/filesystem.h"
#include "platform/json/value.h"
#include "platform/kube/unstructured.h"

namespace velmora::render {

// The first document of the file as a composite view (current layout); its
// kind is not checked, but a document without one fails. "cannot read
// composite resource file", "cannot unmarshal composite resource YAML".
Result<resource::unstructured::composite::Unstructured> load_composite_resource(
    const fs::FileSystem& fs, const std::string& path);

// The first document as a Composition, which must be one of
// apiextensions.velmora.io/v1 ("not a composition: <kind>/<name>").
Result<apis::apiextensions::v1::Composition> load_composition(const fs::FileSystem& fs,
                                                              const std::string& path);

// The first document as a VRD; neither kind nor version is checked.
Result<apis::apiextensions::v1::CompositeResourceDefinition> load_vrd(const fs::FileSystem& fs,
                                                                      const std::string& path);

// Every document as a Function of pkg.velmora.io v1 or v1beta1 (kept as
// written); another kind fails "not a function: <kind>/<name>".
Result<std::vector<apis::pkg::v1::Function>> load_functions(const fs::FileSystem& fs,
                                                            const std::string& path);

// Every document as a Secret, whatever its kind.
Result<std::vector<apis::k8s::core::v1::Secret>> load_credentials(const fs::FileSystem& fs,
                                                                  const std::string& path);

// Every document as a generic object, which must name a kind.
Result<std::vector<kube::Unstructured>> load_required_resources(const fs::FileSystem& fs,
                                                                const std::string& path);

// Every document as a composed view.
Result<std::vector<resource::unstructured::composed::Unstructured>> load_observed_resources(
    const fs::FileSystem& fs, const std::string& path);

// The raw documents of the file at `path`, or of the ".yaml" and ".yml" files
// directly inside the directory at `path` in name order (none is an error).
Result<std::vector<std::string>> load_yaml_stream(const fs::FileSystem& fs,
                                                  const std::string& path);
// The raw documents of one file: split at lines beginning with "---"
// (followed only by blanks or a comment), separators belong to no document,
// empty documents are dropped.
Result<std::vector<std::string>> load_yaml_stream_from_file(const fs::FileSystem& fs,
                                                            const std::string& path);
// The YAML files directly inside `dir`, in byte order of their names; the
// extension test is case-sensitive.
Result<std::vector<std::string>> get_yaml_files(const fs::FileSystem& fs, const std::string& dir);

// The OpenAPI v3 documents (their JSON form) of every ".json" file in the tree
// under `dir`, depth first in name order; `dir` may also name one file.
Result<std::vector<json::Value>> load_required_schemas(const fs::FileSystem& fs,
                                                       const std::string& dir);

// Applies in place the schema defaults of the version of `crd` whose
// "<group>/<version>" is `api_version` to `object`; nothing is pruned or
// validated. Fails "the specified API version '<v>' does not exist in the
// VRD", or as the schema fails to be structural.
Result<void> default_values(json::Value& object, const std::string& api_version,
                            const apis::k8s::apiextensions::v1::CustomResourceDefinition& crd);

}  // namespace velmora::render
