#pragma once

// Rewrites of an OpenAPI document before Go code is generated from it. Each
// pass changes the document in place through its component schemas: Go
// names for types and enum constants, numbers as integers, every field
// optional, references to the shared Kubernetes types as imports of the
// shared packages of the generated module, and the one value of a kind's
// apiVersion and kind. They speak to the code generator (platform/gogen)
// through its schema extensions.

#include <string>
#include <string_view>

#include "platform/openapi/document.h"

namespace velmora::internal::schemas::generator {

using Pass = void (*)(openapi::Document&);

// A schema or property name as a Go type name: a name without "." goes
// through the name normaliser; otherwise the part before the last "." is cut
// off the type name of the whole ("io.k8s.api.core.v1.PodSpec" gives
// "PodSpec"). May be empty (a name that ends with ".").
std::string go_fix_name(std::string_view name);

// Marks every component, and every schema reachable through properties and
// single items, with its Go type name; removes components whose name fixes to "".
void go_rename_types(openapi::Document& doc);
// Names the constants of every enum met by the same walk.
void go_rename_enums(openapi::Document& doc);
// "number" components, their direct properties and the items below those become Go int.
void go_replace_number_with_int(openapi::Document& doc);
// Removes the required lists of components and of properties at any depth.
void go_remove_required(openapi::Document& doc);
// References to the six shared packages become Go types of the shared
// packages as Kubernetes documents use them (meta v1 at .../core/meta/v1).
void go_reference_k8s_types(openapi::Document& doc);
// The same as CRD documents use them (meta v1 at .../meta/v1).
void go_reference_k8s_types_for_crds(openapi::Document& doc);
// Removes the components of the six shared packages.
void go_remove_k8s(openapi::Document& doc);
// Keeps only openapi, info and components.
void go_keep_only_components(openapi::Document& doc);
// Fixes apiVersion and kind of every kind named by x-kubernetes-group-version-kind.
void go_add_defaults(openapi::Document& doc);

// A row of the shared Kubernetes package table.
struct SharedPackage {
  std::string_view package_name;  // "io.k8s.api.core.v1"
  std::string_view alias;         // "corev1"
  std::string_view import_path;   // "dev.velmora.io/models/io/k8s/core/v1"
};

// The first row whose package name `text` (a schema name or reference)
// contains, with meta v1 as CRD documents or as Kubernetes documents use it;
// null when none does.
const SharedPackage* shared_package(std::string_view text, bool crd_mode);

// The six rows in table order, meta v1 as Kubernetes documents use it.
const SharedPackage (&shared_packages())[6];

}  // namespace velmora::internal::schemas::generator
