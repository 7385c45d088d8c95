#pragma once

// KCL schema files written in the process from the component schemas of
// OpenAPI v3 documents, and the import statements a KCL function uses for the
// folders of generated files.
//
// Every schema becomes one file: a header, the imports of the Kubernetes
// packages it refers to, and a `schema` block whose docstring documents each
// attribute. Types follow references to the Kubernetes packages by their
// aliases; defaults are written as KCL literals with Go's number and quoting
// rules. Everything here is pure and reentrant, except schemas_from_openapi(),
// which reads the filesystem it is given.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"
#include "platform/fs/filesystem.h"
#include "platform/json/value.h"
#include "platform/openapi/document.h"

namespace velmora::internal::kcl {

// The module file written beside the schemas (64 bytes).
inline constexpr std::string_view kModuleFile =
    "[package]\nname = \"models\"\nedition = \"v0.10.0\"\nversion = \"0.0.1\"\n";

// Whether `part` is a whole API version: "v", a number from 1, and optionally
// "alpha" or "beta" with a number from 1 (v1, v1beta1, v2alpha3; not v0,
// v1beta, v1.k).
bool is_api_version(std::string_view part);

// The file of the schema named `name`, relative to the models directory:
// every "."-separated part but the last a directory, the last plus ".k"
// ("io.k8s.api.core.v1.Pod" gives "io/k8s/api/core/v1/Pod.k").
std::string to_kcl_file_name(std::string_view name);

// The alias of an import of `package` ("io.k8s.api.core.v1" gives "coreV1",
// "io.k8s.apimachinery.pkg.apis.meta.v1" gives "v1").
std::string get_import_alias(std::string_view package);

// The KCL type named by the reference `ref` ("#/components/schemas/<name>")
// as seen from the schema named `current`: a simple name inside its own
// package, the alias and the simple name of an imported Kubernetes package,
// fixed types for int-or-string, quantities, times and raw extensions, and
// the simple name otherwise. Empty for a reference without a name.
std::string process_schema_reference(std::string_view ref, std::string_view current);

// The KCL text of a default value: None, True/False, a text in Go's %q form,
// a number in Go's shortest form (1e+06, 0.5, 3), lists and dicts as KCL
// literals ("[1, 2]", {"a": "b"}, keys in byte order).
std::string format_default_value(const json::Value& value);

// Sets `default` and a one-value `enum` on the `apiVersion` and `kind`
// properties of a schema that names its group, version and kind in
// "x-kubernetes-group-version-kind" (the first entry), and makes both
// required, when the schema has properties.
void process_kcl_schema_defaults(json::Value& schema);

// The KCL type of `schema` seen from the schema named `current`; "any" for a
// null schema. References are looked up in `doc`.
std::string convert_openapi_type_to_kcl(const json::Value* schema, std::string_view current,
                                        const openapi::Document& doc);

// The whole file of the schema named `name` of `doc`. Never fails: every
// schema gives text.
std::string generate_kcl_file(std::string_view name, const json::Value& schema,
                              const openapi::Document& doc);

// The import statements for folders of generated KCL files, relative to the
// schemas directory ("kcl/io/k8s/api/core/v1"; backslashes allowed): alias to
// import path ("corev1" to "models.io.k8s.api.core.v1"). Folders outside
// "kcl/" are passed over; an alias already taken grows by one more part from
// the end, in the order the folders are given.
std::map<std::string, std::string> format_kcl_import_paths(const std::vector<std::string>& paths);

// The KCL files of every component schema of every OpenAPI v3 document
// (files whose name ends in ".json", any case) in `documents`, under
// `models/`, with `models/kcl.mod`. Null and no error when no document has
// component schemas. Where documents share a schema name, the first in walk
// order is written. Fails with "failed to walk OpenAPI filesystem" (around
// "failed to read file <path quoted>"), "failed to create directory for
// <name>", "failed to write KCL schema for <name>" or "failed to write
// kcl.mod".
Result<std::unique_ptr<fs::FileSystem>> schemas_from_openapi(const fs::FileSystem& documents);

}  // namespace velmora::internal::kcl
