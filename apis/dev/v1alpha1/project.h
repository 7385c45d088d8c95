#pragma once

// The project file's record: a control-plane project's name, package
// metadata, OCI repository, directory layout, function architectures,
// dependencies and image-config rules, with the defaults and validation that
// every project-aware command relies on. The kind is registered in no scheme;
// it is read and written through its field list alone.

#include <optional>
#include <string>
#include <string_view>

#include "apis/pkg/meta/v1/meta.h"
#include "apis/pkg/v1beta1/image_config.h"
#include "platform/errors/error.h"
#include "platform/kube/field.h"
#include "platform/kube/kind.h"
#include "platform/kube/meta.h"

namespace velmora::apis::dev::v1alpha1 {

inline constexpr std::string_view kGroup = "dev.velmora.io";
inline constexpr std::string_view kVersion = "v1alpha1";
inline constexpr std::string_view kAPIVersion = "dev.velmora.io/v1alpha1";
inline constexpr std::string_view kProjectKind = "Project";

// The dependency types the system writes.
inline constexpr std::string_view kDependencyTypeVpkg = "vpkg";
inline constexpr std::string_view kDependencyTypeCRD = "crd";
inline constexpr std::string_view kDependencyTypeK8s = "k8s";

using VelmoraConstraints = pkg::meta::v1::VelmoraConstraints;

// The metadata of the packages a project builds.
struct ProjectPackageMetadata {
  std::string maintainer;
  std::string source;
  std::string license;
  std::string description;
  std::string readme;

  template <class V>
  static void fields(V& v) {
    using M = ProjectPackageMetadata;
    v("maintainer", &M::maintainer, kube::kOmitEmpty);
    v("source", &M::source, kube::kOmitEmpty);
    v("license", &M::license, kube::kOmitEmpty);
    v("description", &M::description, kube::kOmitEmpty);
    v("readme", &M::readme, kube::kOmitEmpty);
  }
};

// The project's directories, each relative to the project root.
struct ProjectPaths {
  std::string apis;
  std::string functions;
  std::string examples;
  std::string tests;
  std::string operations;
  std::string schemas;

  // Gives every empty directory its default: "apis", "functions", "examples",
  // "tests", "operations", "schemas".
  void set_defaults();

  template <class V>
  static void fields(V& v) {
    using P = ProjectPaths;
    v("apis", &P::apis, kube::kOmitEmpty);
    v("functions", &P::functions, kube::kOmitEmpty);
    v("examples", &P::examples, kube::kOmitEmpty);
    v("tests", &P::tests, kube::kOmitEmpty);
    v("operations", &P::operations, kube::kOmitEmpty);
    v("schemas", &P::schemas, kube::kOmitEmpty);
  }
};

// A package: its kind in the package manager's group, repository and version
// (a tag, a semantic-version constraint or a digest).
struct VpkgDependency {
  std::string api_version;
  std::string kind;
  std::string package;
  std::string version;
  // Schemas are generated, but the built Configuration does not depend on it.
  bool api_only = false;

  // Null, or the joined error of the empty required fields.
  Result<void> validate() const;

  template <class V>
  static void fields(V& v) {
    using D = VpkgDependency;
    v("apiVersion", &D::api_version);
    v("kind", &D::kind);
    v("package", &D::package);
    v("version", &D::version);
    v("apiOnly", &D::api_only, kube::kOmitEmpty);
  }
};

// Documents in a git repository, at a ref and below a path.
struct GitDependency {
  std::string repository;
  std::string ref;
  std::string path;

  Result<void> validate() const;

  template <class V>
  static void fields(V& v) {
    v("repository", &GitDependency::repository);
    v("ref", &GitDependency::ref, kube::kOmitEmpty);
    v("path", &GitDependency::path, kube::kOmitEmpty);
  }
};

// A document at a URL.
struct HTTPDependency {
  std::string url;

  Result<void> validate() const;

  template <class V>
  static void fields(V& v) {
    v("url", &HTTPDependency::url);
  }
};

// The Kubernetes API of a version, such as "v1.33.0".
struct K8sDependency {
  std::string version;

  Result<void> validate() const;

  template <class V>
  static void fields(V& v) {
    v("version", &K8sDependency::version);
  }
};

// One dependency: a type and exactly one source. The type is not tied to the
// source here; the dependency manager reads it.
struct Dependency {
  std::string type;
  std::optional<VpkgDependency> vpkg;
  std::optional<GitDependency> git;
  std::optional<HTTPDependency> http;
  std::optional<K8sDependency> k8s;

  // Null, or the joined error of: an empty type, each present source's
  // problems ("vpkg: ..."), and a count of sources other than one.
  Result<void> validate() const;

  template <class V>
  static void fields(V& v) {
    v("type", &Dependency::type);
    v("vpkg", &Dependency::vpkg, kube::kOmitEmpty);
    v("git", &Dependency::git, kube::kOmitEmpty);
    v("http", &Dependency::http, kube::kOmitEmpty);
    v("k8s", &Dependency::k8s, kube::kOmitEmpty);
  }
};

struct ProjectSpec {
  ProjectPackageMetadata package_metadata;
  std::string repository;
  std::optional<VelmoraConstraints> velmora;
  kube::List<Dependency> dependencies;
  std::optional<ProjectPaths> paths;
  // Absent and empty differ: an empty list written in the file is refused.
  kube::List<std::string> architectures;
  kube::List<pkg::v1beta1::ImageConfig> image_configs;

  // Null, or the joined error of: an empty repository, absolute paths, a
  // schemas directory that is or holds the project root, a present but empty
  // architectures list, and each dependency's problems
  // ("dependency <i>: ...").
  Result<void> validate() const;

  template <class V>
  static void fields(V& v) {
    using S = ProjectSpec;
    v.embed(&S::package_metadata);
    v("repository", &S::repository);
    v("velmora", &S::velmora, kube::kOmitEmpty);
    v("dependencies", &S::dependencies, kube::kOmitEmpty);
    v("paths", &S::paths, kube::kOmitEmpty);
    v("architectures", &S::architectures, kube::kOmitEmpty);
    v("imageConfigs", &S::image_configs, kube::kOmitEmpty);
  }
};

struct Project : kube::KindBase<Project, ProjectSpec> {
  static constexpr std::string_view kKind = kProjectKind;

  // Makes `paths` present with every directory set (ProjectPaths::set_defaults)
  // and, when it has no entries, sets `architectures` to ["amd64", "arm64"].
  void set_defaults();
  // Null, or the joined error of an empty name and the spec's problems.
  Result<void> validate() const;
};

}  // namespace velmora::apis::dev::v1alpha1

// The tables of these records are built once, in project.cpp (platform/kube/field.h).
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::dev::v1alpha1::ProjectPackageMetadata);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::dev::v1alpha1::ProjectPaths);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::dev::v1alpha1::VpkgDependency);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::dev::v1alpha1::GitDependency);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::dev::v1alpha1::HTTPDependency);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::dev::v1alpha1::K8sDependency);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::dev::v1alpha1::Dependency);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::dev::v1alpha1::ProjectSpec);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::dev::v1alpha1::Project);
