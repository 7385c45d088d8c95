#pragma once

// OpenAPI v3 documents from the two kinds of API definition a project holds,
// for the bindings generators: a CustomResourceDefinition gives one document
// per version, as a Kubernetes API server publishes it (builder.h), after its
// free-form embedded resources are made plain free-form objects, and with its
// kind's `apiVersion` and `kind` fixed to their one value each; a composite
// resource definition (VRD) is first turned into the CRDs it stands for.
//
// Files are written only at paths that stay inside their directory; names
// from a definition that would climb out of it are refused before anything
// is written.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/apiextensions/v1/composite_resource_definition.h"
#include "apis/k8s/apiextensions/v1/crd.h"
#include "internal/crd/builder.h"
#include "platform/errors/error.h"
#include "platform/fs/filesystem.h"
#include "platform/openapi/document.h"

namespace velmora::internal::crd {

using CustomResourceDefinition = apis::k8s::apiextensions::v1::CustomResourceDefinition;
using CompositeResourceDefinition = apis::apiextensions::v1::CompositeResourceDefinition;

// The document of every version of `crd`, by version name. Changes `crd` in
// place first: every schema node marked as an embedded resource that keeps
// unknown fields becomes a free-form object (`type: object`,
// `additionalProperties: true`, neither mark), at any depth of properties,
// additionalProperties and items. In each document the kind's schema gets
// `default` and a one-value `enum` on `apiVersion` (group/version, or the
// version alone without a group) and on `kind`, where it has them. Fails with
// "crd has no versions" or "failed to build OpenAPI v3 schema: <cause>".
// `options` go to build_openapi_v3().
Result<std::map<std::string, openapi::Document>> to_openapi(CustomResourceDefinition& crd,
                                                            const DocumentOptions& options = {});

// Decodes `data` (the YAML of one CRD, read from `file_name`) and writes each
// version's document as YAML, mode 0644, at the root of `fs`, named
// "<group with '.' as '_'>_<version>_<kind in lower case>.yaml". Returns the
// names written, by version name. Fails with "failed to unmarshal CRD file
// <file_name quoted>: <cause>", to_openapi()'s errors, "failed to marshal
// OpenAPI output to YAML: <cause>" or "failed to write OpenAPI file: <cause>";
// files written before a failure stay.
Result<std::vector<std::string>> files_to_openapi(fs::FileSystem& fs, std::string_view data,
                                                  std::string_view file_name);

// The CRDs a VRD stands for, with apiVersion "apiextensions.k8s.io/v1", kind
// "CustomResourceDefinition" and a list kind ("<kind>List" where the VRD
// names none); the claim CRD only when the VRD offers a claim. Fails with
// "cannot derive composite CRD from VRD <name quoted> for Composite Resource"
// (or "... Resource Claim") around the derivation's error.
struct DerivedCRDs {
  CustomResourceDefinition composite;
  std::optional<CustomResourceDefinition> claim;
};
Result<DerivedCRDs> create_crd_from_vrd(const CompositeResourceDefinition& vrd);

// Decodes `data` (the YAML of one VRD of any version, read from `file_name`)
// as an apiextensions.velmora.io/v1 VRD and writes its derived CRDs as YAML,
// mode 0644, to "<output_dir>/<CRD name>.yaml" in `fs`. Returns both paths;
// the claim's is empty without a claim. Fails with "failed to unmarshal VRD
// file <file_name quoted>: <cause>", create_crd_from_vrd()'s errors, "failed
// to marshal VR CRD to YAML" / "failed to marshal claim CRD to YAML", or the
// write's error.
struct VRDFiles {
  std::string composite_crd_path;
  std::string claim_crd_path;
};
Result<VRDFiles> process_vrd(fs::FileSystem& fs, std::string_view data, std::string_view file_name,
                             const std::string& output_dir);

}  // namespace velmora::internal::crd
