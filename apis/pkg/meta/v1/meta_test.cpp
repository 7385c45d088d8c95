/*
 * Pins how the hub metadata kinds read and write, what the Pkg getters return, how copies behave
 * and what a scheme holds after registration. Several tests work through a Pkg reference and then
 * look at the concrete spec or the written JSON behind it. Much of the checking turns on the
 * difference between an absent list and a present but empty one, which memory keeps and the
 * written text loses.
 */
#include "apis/pkg/meta/v1/meta.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "apis/pkg/meta/v1/register.h"
#include "platform/kube/codec.h"
#include "platform/kube/round_trip_for_test.h"
#include "platform/kube/scheme.h"

namespace velmora::apis::pkg::meta::v1 {
namespace {


TEST(PackageMetadata, RoundTripsEveryKind) {
  kube::testing::expect_round_trip<Configuration>(
      VELMORA_GOREF_YAMLREF,
      "apiVersion: meta.pkg.velmora.io/v1\n"
      "kind: Configuration\n"
      "metadata:\n"
      "  annotations:\n"
      "    meta.velmora.io/maintainer: Platform Team <platform@example.org>\n"
      "    meta.velmora.io/source: git.example.org/acme/platform-ref\n"
      "  creationTimestamp: null\n"
      "  name: platform-ref\n"
      "spec:\n"
      "  dependsOn:\n"
      "  - apiVersion: pkg.velmora.io/v1\n"
      "    kind: Provider\n"
      "    package: registry.example.org/velmora/provider-aws\n"
      "    version: '>=v1.2.0'\n"
      "  - function: registry.example.org/fn/patch-and-transform\n"
      "    version: v0.8.2\n"
      "  velmora:\n"
      "    version: '>=v2.0.0-rc.0'\n",
      R"({"kind":"Configuration","apiVersion":"meta.pkg.velmora.io/v1","metadata":{)"
      R"("name":"platform-ref","creationTimestamp":null,"annotations":{)"
      R"("meta.velmora.io/maintainer":"Platform Team \u003cplatform@example.org\u003e",)"
      R"("meta.velmora.io/source":"git.example.org/acme/platform-ref"}},"spec":{)"
      R"("velmora":{"version":"\u003e=v2.0.0-rc.0"},"dependsOn":[{"apiVersion":"pkg.velmora.io/v1",)"
      R"("kind":"Provider","package":"registry.example.org/velmora/provider-aws",)"
      R"("version":"\u003e=v1.2.0"},{"function":"registry.example.org/fn/patch-and-transform",)"
      R"("version":"v0.8.2"}]}})");
  kube::testing::expect_round_trip<Provider>(
      VELMORA_GOREF_YAMLREF,
      "apiVersion: meta.pkg.velmora.io/v1\n"
      "kind: Provider\n"
      "metadata:\n"
      "  creationTimestamp: null\n"
      "  name: provider-aws\n"
      "spec:\n"
      "  capabilities:\n"
      "  - safe-start\n"
      "  dependsOn:\n"
      "  - provider: registry.example.org/velmora/provider-family-aws\n"
      "    version: v1.2.0\n",
      R"({"kind":"Provider","apiVersion":"meta.pkg.velmora.io/v1","metadata":{"name":"provider-aws",)"
      R"("creationTimestamp":null},"spec":{"dependsOn":[{"provider":)"
      R"("registry.example.org/velmora/provider-family-aws","version":"v1.2.0"}],)"
      R"("capabilities":["safe-start"]}})");
  // The velmora record is present with an empty version. It is still written, since kOmitEmpty on
  // the optional record drops it only when absent and the version key inside has no such flag.
  kube::testing::expect_round_trip<Function>(
      VELMORA_GOREF_YAMLREF,
      "apiVersion: meta.pkg.velmora.io/v1\n"
      "kind: Function\n"
      "metadata:\n"
      "  creationTimestamp: null\n"
      "  name: function-go-templating\n"
      "spec:\n"
      "  capabilities:\n"
      "  - composition\n"
      "  - operation\n"
      "  velmora:\n"
      "    version: \"\"\n",
      R"({"kind":"Function","apiVersion":"meta.pkg.velmora.io/v1","metadata":{)"
      R"("name":"function-go-templating","creationTimestamp":null},"spec":{"velmora":{)"
      R"("version":""},"capabilities":["composition","operation"]}})");
  // Zero values show which keys are unconditional: metadata with a null creationTimestamp and an
  // empty spec for a kind, and only version for a dependency, whose other six fields are left out.
  EXPECT_EQ(*kube::encode_json(Provider{}), R"({"metadata":{"creationTimestamp":null},"spec":{}})");
  EXPECT_EQ(*kube::encode_json(Dependency{}), R"({"version":""})");
}

// The default hangs on presence, not on length: a missing key and a null both read as an absent
// list and give a Function ["composition"], while [] is a present list and comes back empty. The
// other two kinds return the absent list as it is.
TEST(PackageMetadata, CapabilitiesDefaultOnlyForFunctions) {
  using Caps = std::vector<std::string>;
  struct Case {
    std::string_view name;
    // A factory, because Pkg is abstract and each case needs a new object of its own concrete
    // kind.
    std::function<std::unique_ptr<Pkg>()> make;
    std::string_view spec;
    std::optional<Caps> want;  // nullopt: an absent list
  };
  auto fn = [] { return std::make_unique<Function>(); };
  auto provider = [] { return std::make_unique<Provider>(); };
  auto configuration = [] { return std::make_unique<Configuration>(); };
  const Case cases[] = {
      {"function without the key", fn, "{}", Caps{"composition"}},
      {"function with null", fn, R"({"capabilities":null})", Caps{"composition"}},
      {"function with an empty list", fn, R"({"capabilities":[]})", Caps{}},
      {"function with operation alone", fn, R"({"capabilities":["operation"]})", Caps{"operation"}},
      {"provider without the key", provider, "{}", std::nullopt},
      {"configuration without the key", configuration, "{}", std::nullopt},
      {"configuration with a list", configuration, R"({"capabilities":["x"]})", Caps{"x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Pkg> p = c.make();
    // Pkg itself offers no JSON reading, so the case goes through the copy, which is a
    // kube::Object. The Pkg reference taken below points into this copy, so the copy has to
    // outlive it.
    std::unique_ptr<kube::Object> o = p->deep_copy_object();
    ASSERT_TRUE(o->read_json(*json::parse(R"({"spec":)" + std::string(c.spec) + "}")).has_value());
    // Hub and Pkg are separate bases of the concrete kind, so getting from one to the other takes
    // a dynamic_cast across the object.
    const Pkg& pkg = *dynamic_cast<const Pkg*>(o->as_hub());
    const kube::List<std::string> got = pkg.get_capabilities();
    EXPECT_EQ(got.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(got.items(), *c.want);
    }
    // The default is never stored: the written spec is unchanged.
    const json::Value written = o->to_json();
    // The text [" occurs in the input only when the list has an element. For ["operation"] the key
    // must be written; for [], null and {} it must not, even where the getter answered with the
    // default.
    EXPECT_EQ(written.find("spec")->find("capabilities") != nullptr,
              c.spec.find("[\"") != std::string_view::npos);
  }
}

// Writes through the Pkg reference and reads through the concrete object. Getters that returned
// copies would leave version at v1 and the list at one entry.
TEST(PackageMetadata, GettersHandOutTheStoredValues) {
  auto p = kube::decode_yaml<Configuration>(
      "spec:\n  velmora: {version: '>=v2.0.0'}\n  dependsOn: [{configuration: a, version: v1}]\n");
  ASSERT_TRUE(p.has_value()) << p.error().text();
  Pkg& pkg = *p;
  pkg.get_dependencies()[0].version = "v2";
  pkg.get_dependencies().push_back(Dependency{});
  pkg.get_velmora_constraints()->version = ">=v2.1.0";
  EXPECT_EQ(p->spec.meta_spec.depends_on.size(), 2u);
  EXPECT_EQ(p->spec.meta_spec.depends_on[0].version, "v2");
  EXPECT_EQ(p->spec.meta_spec.velmora->version, ">=v2.1.0");
  pkg.get_object_meta().name = "renamed";
  EXPECT_EQ(p->metadata.name, "renamed");
  // Only capabilities has a default on a Function; its other getters still report absence.
  EXPECT_FALSE(Function{}.get_dependencies().has_value());
  EXPECT_FALSE(Function{}.get_velmora_constraints().has_value());
}

// Covers both ways to copy. The copy constructor must keep the empty dependsOn present and velmora
// absent, and deep_copy_object must give a dependency list of its own, so writing "q" into the
// copy leaves "p" in the source.
TEST(PackageMetadata, CopiesKeepPresenceAndShareNothing) {
  auto source = kube::decode_json<Function>(
      R"({"spec":{"dependsOn":[],"capabilities":["operation"]},"metadata":{"labels":{"a":"b"}}})");
  ASSERT_TRUE(source.has_value());
  const Function copy = *source;
  EXPECT_TRUE(copy.spec.meta_spec.depends_on.has_value());
  EXPECT_EQ(copy.spec.meta_spec.depends_on.size(), 0u);
  EXPECT_FALSE(copy.spec.meta_spec.velmora.has_value());

  auto with_deps =
      kube::decode_json<Provider>(R"({"spec":{"dependsOn":[{"provider":"p","version":"v1"}]}})");
  ASSERT_TRUE(with_deps.has_value());
  std::unique_ptr<kube::Object> o = with_deps->deep_copy_object();
  *kube::object_as<Provider>(*o)->spec.meta_spec.depends_on[0].provider = "q";
  EXPECT_EQ(*with_deps->spec.meta_spec.depends_on[0].provider, "p");
}

// Objects made by the scheme must also be usable as metadata: each one is a hub, is not
// convertible itself, and can be reached as a Pkg from its hub pointer.
TEST(PackageMetadataScheme, RegistersTheHubKindsWithoutLists) {
  kube::Scheme s;
  ASSERT_TRUE(add_to_scheme(s).has_value());
  EXPECT_EQ(s.known_kinds(kSchemeGroupVersion),
            (std::vector<std::string>{"Configuration", "Provider", "Function"}));
  EXPECT_FALSE(s.recognizes({"meta.pkg.velmora.io", "v1", "ProviderList"}));
  EXPECT_EQ(kConfigurationGroupKind, "Configuration.meta.pkg.velmora.io");
  EXPECT_EQ(kFunctionKindAPIVersion, "Function.meta.pkg.velmora.io/v1");
  EXPECT_EQ(kProviderGroupVersionKind,
            (kube::GroupVersionKind{"meta.pkg.velmora.io", "v1", "Provider"}));
  for (const auto& gvk :
       {kProviderGroupVersionKind, kConfigurationGroupVersionKind, kFunctionGroupVersionKind}) {
    SCOPED_TRACE(gvk.kind);
    auto o = s.new_object(gvk);
    ASSERT_TRUE(o.has_value());
    EXPECT_NE((*o)->as_hub(), nullptr);
    EXPECT_EQ((*o)->as_convertible(), nullptr);
    EXPECT_NE(dynamic_cast<Pkg*>((*o)->as_hub()), nullptr);
  }
}

}  // namespace
}  // namespace velmora::apis::pkg::meta::v1
