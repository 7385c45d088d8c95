#pragma once

// The package metadata kinds of the hub version meta.pkg.velmora.io/v1: what
// kind of package this is, which core versions it accepts, which packages it
// depends on and which capabilities it declares. Every reader of metadata
// works on these kinds through Pkg; older versions convert to them first.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/kube/convertible.h"
#include "platform/kube/field.h"
#include "platform/kube/kind.h"
#include "platform/kube/meta.h"
#include "platform/kube/object.h"

namespace velmora::apis::pkg::meta::v1 {

// The capability names the system writes; "composition" is also a
// function's default.
inline constexpr std::string_view kCapabilityComposition = "composition";
inline constexpr std::string_view kCapabilityOperation = "operation";

// A semantic-version constraint on the core engine's version.
struct VelmoraConstraints {
  std::string version;

  template <class V>
  static void fields(V& v) {
    v("version", &VelmoraConstraints::version);
  }
};

// A package this package needs: its source under one of `package` (with
// `apiVersion` and `kind`), `provider`, `configuration` or `function`, and
// the versions accepted.
struct Dependency {
  std::optional<std::string> api_version;
  std::optional<std::string> kind;
  std::optional<std::string> package;
  std::optional<std::string> provider;
  std::optional<std::string> configuration;
  std::optional<std::string> function;
  std::string version;

  template <class V>
  static void fields(V& v) {
    v("apiVersion", &Dependency::api_version, kube::kOmitEmpty);
    v("kind", &Dependency::kind, kube::kOmitEmpty);
    v("package", &Dependency::package, kube::kOmitEmpty);
    v("provider", &Dependency::provider, kube::kOmitEmpty);
    v("configuration", &Dependency::configuration, kube::kOmitEmpty);
    v("function", &Dependency::function, kube::kOmitEmpty);
    v("version", &Dependency::version);
  }
};

// What every metadata spec holds. An absent list and an empty one are kept
// apart in memory, though both are left out when written.
struct MetaSpec {
  std::optional<VelmoraConstraints> velmora;
  kube::List<Dependency> depends_on;
  kube::List<std::string> capabilities;

  template <class V>
  static void fields(V& v) {
    v("velmora", &MetaSpec::velmora, kube::kOmitEmpty);
    v("dependsOn", &MetaSpec::depends_on, kube::kOmitEmpty);
    v("capabilities", &MetaSpec::capabilities, kube::kOmitEmpty);
  }
};

struct ProviderSpec {
  MetaSpec meta_spec;
  template <class V>
  static void fields(V& v) {
    v.embed(&ProviderSpec::meta_spec);
  }
};

struct ConfigurationSpec {
  MetaSpec meta_spec;
  template <class V>
  static void fields(V& v) {
    v.embed(&ConfigurationSpec::meta_spec);
  }
};

struct FunctionSpec {
  MetaSpec meta_spec;
  template <class V>
  static void fields(V& v) {
    v.embed(&FunctionSpec::meta_spec);
  }
};

// A package's metadata, whatever its kind. Getters hand out the stored values:
// a change made through them changes the object.
class Pkg {
 public:
  virtual ~Pkg() = default;

  // A copy of the object that shares nothing with it.
  virtual std::unique_ptr<kube::Object> deep_copy_object() const = 0;
  virtual kube::TypeMeta& get_object_kind() = 0;
  virtual kube::ObjectMeta& get_object_meta() = 0;
  // The part the operations below act on.
  virtual MetaSpec& meta_spec() = 0;

  const kube::TypeMeta& get_object_kind() const { return self().get_object_kind(); }
  const kube::ObjectMeta& get_object_meta() const { return self().get_object_meta(); }
  const MetaSpec& meta_spec() const { return self().meta_spec(); }

  // spec.velmora, absent when absent.
  std::optional<VelmoraConstraints>& get_velmora_constraints() { return meta_spec().velmora; }
  const std::optional<VelmoraConstraints>& get_velmora_constraints() const {
    return meta_spec().velmora;
  }
  // spec.dependsOn, absent when absent.
  kube::List<Dependency>& get_dependencies() { return meta_spec().depends_on; }
  const kube::List<Dependency>& get_dependencies() const { return meta_spec().depends_on; }
  // spec.capabilities; a Function without the list answers ["composition"]
  // (and keeps its list absent).
  virtual kube::List<std::string> get_capabilities() const { return meta_spec().capabilities; }

 protected:
  Pkg() = default;
  Pkg(const Pkg&) = default;
  Pkg& operator=(const Pkg&) = default;

 private:
  Pkg& self() const { return const_cast<Pkg&>(*this); }
};

struct Provider final : kube::KindBase<Provider, ProviderSpec, kube::NoStatus, Pkg>, kube::Hub {
  static constexpr std::string_view kKind = "Provider";
  MetaSpec& meta_spec() override { return spec.meta_spec; }
};

struct Configuration final : kube::KindBase<Configuration, ConfigurationSpec, kube::NoStatus, Pkg>,
                             kube::Hub {
  static constexpr std::string_view kKind = "Configuration";
  MetaSpec& meta_spec() override { return spec.meta_spec; }
};

struct Function final : kube::KindBase<Function, FunctionSpec, kube::NoStatus, Pkg>, kube::Hub {
  static constexpr std::string_view kKind = "Function";
  MetaSpec& meta_spec() override { return spec.meta_spec; }
  kube::List<std::string> get_capabilities() const override {
    if (spec.meta_spec.capabilities.has_value()) return spec.meta_spec.capabilities;
    return {std::string(kCapabilityComposition)};
  }
};

}  // namespace velmora::apis::pkg::meta::v1

// The tables of these records are built once, in meta.cpp (platform/kube/field.h).
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::meta::v1::VelmoraConstraints);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::meta::v1::Dependency);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::meta::v1::MetaSpec);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::meta::v1::ProviderSpec);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::meta::v1::ConfigurationSpec);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::meta::v1::FunctionSpec);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::meta::v1::Provider);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::meta::v1::Configuration);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::meta::v1::Function);
