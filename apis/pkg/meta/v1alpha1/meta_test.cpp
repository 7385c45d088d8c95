/*
 * Checks the older Provider and Configuration kinds: their text form, their conversion to the v1
 * hub and back, and their registration. Conversion is exercised both through the virtual
 * convert_to and convert_from and through the to_hub and from_hub helpers, which must agree. The
 * type metadata is copied like the rest, so a converted object still carries the version of its
 * source.
 */
#include "apis/pkg/meta/v1alpha1/meta.h"

#include <gtest/gtest.h>

#include "apis/pkg/meta/v1/conversion_for_test.h"
#include "apis/pkg/meta/v1alpha1/register.h"
#include "platform/kube/codec.h"
#include "platform/kube/round_trip_for_test.h"
#include "platform/kube/scheme.h"

namespace velmora::apis::pkg::meta::v1alpha1 {
namespace {


TEST(PackageMetadataV1alpha1, RoundTripsBothKinds) {
  kube::testing::expect_round_trip<Provider>(
      VELMORA_GOREF_YAMLREF,
      "apiVersion: meta.pkg.velmora.io/v1alpha1\n"
      "kind: Provider\n"
      "metadata:\n"
      "  creationTimestamp: null\n"
      "  name: provider-gcp\n"
      "spec:\n"
      "  velmora:\n"
      "    version: '>=v1.0.0'\n",
      R"({"kind":"Provider","apiVersion":"meta.pkg.velmora.io/v1alpha1","metadata":{)"
      R"("name":"provider-gcp","creationTimestamp":null},"spec":{"velmora":{)"
      R"("version":"\u003e=v1.0.0"}}})");
  kube::testing::expect_round_trip<Configuration>(
      VELMORA_GOREF_YAMLREF,
      "apiVersion: meta.pkg.velmora.io/v1alpha1\n"
      "kind: Configuration\n"
      "metadata:\n"
      "  creationTimestamp: null\n"
      "  name: getting-started\n"
      "spec:\n"
      "  dependsOn:\n"
      "  - provider: registry.example.org/velmora/provider-gcp\n"
      "    version: '>=v1.0.0'\n"
      "  - configuration: registry.example.org/acme/base\n"
      "    version: v0.1.0\n",
      R"({"kind":"Configuration","apiVersion":"meta.pkg.velmora.io/v1alpha1","metadata":{)"
      R"("name":"getting-started","creationTimestamp":null},"spec":{"dependsOn":[{)"
      R"("provider":"registry.example.org/velmora/provider-gcp","version":"\u003e=v1.0.0"},)"
      R"({"configuration":"registry.example.org/acme/base","version":"v0.1.0"}]}})");
}

// Inputs chosen for presence: nothing set, lists present but empty, and a full object in which
// velmora.version and one apiVersion are present as empty strings. Both kinds can read them
// because none names a kind.
constexpr std::string_view kSpecs[] = {
    "{}",
    R"({"spec":{"dependsOn":[],"capabilities":[]}})",
    R"({"apiVersion":"meta.pkg.velmora.io/v1alpha1","metadata":{"name":"p",)"
    R"("annotations":{"a":"b"}},"spec":{"velmora":{"version":""},"dependsOn":[{)"
    R"("provider":"x","version":">=v1"},{"apiVersion":"","package":"y","version":"v2"}],)"
    R"("capabilities":["safe-start"]}})",
};

TEST(PackageMetadataV1alpha1, BothKindsConvertToTheirHubAndBackWithoutLoss) {
  for (std::string_view json : kSpecs) {
    SCOPED_TRACE(json);
    auto p = kube::decode_json<Provider>(json);
    ASSERT_TRUE(p.has_value()) << p.error().text();
    // The inputs carry no kind, so one is set here to give the check of the hub's kind below
    // something to find.
    p->type_meta.kind = "Provider";
    const v1::Provider hub = v1::testing::expect_lossless<v1::Provider>(*p);
    EXPECT_TRUE(kube::equal(hub, to_hub(*p)));
    EXPECT_TRUE(kube::equal(from_hub(hub), *p));
    EXPECT_EQ(hub.type_meta.kind, "Provider");
    // The hub made from the third input still says v1alpha1. Code that needs the hub's own version
    // in the result has to set it after converting.
    EXPECT_EQ(hub.type_meta.api_version, p->type_meta.api_version);
    // No default capability is put in.
    EXPECT_EQ(hub.get_capabilities().has_value(), p->spec.meta_spec.capabilities.has_value());

    auto c = kube::decode_json<Configuration>(json);
    ASSERT_TRUE(c.has_value());
    const v1::Configuration chub = v1::testing::expect_lossless<v1::Configuration>(*c);
    EXPECT_TRUE(kube::equal(chub, to_hub(*c)));
    EXPECT_TRUE(kube::equal(from_hub(chub), *c));
  }
}

// Conversion assigns a whole new object, so nothing of the target survives. The hub starts with
// two labels and a capability; afterwards it has only the older object's single label, and the
// capability list is absent, not merely empty.
TEST(PackageMetadataV1alpha1, ConvertingReplacesTheWholeTarget) {
  auto older = kube::decode_json<Configuration>(
      R"({"apiVersion":"meta.pkg.velmora.io/v1alpha1","kind":"Configuration",)"
      R"("metadata":{"name":"new","labels":{"shared":"older"}}})");
  ASSERT_TRUE(older.has_value());
  v1::Configuration hub;
  hub.metadata.name = "old";
  hub.metadata.labels = {{"shared", "hub"}, {"only-hub", "x"}};
  hub.spec.meta_spec.capabilities = {"c"};
  ASSERT_TRUE(older->convert_to(hub).has_value());
  EXPECT_EQ(hub.metadata.name, "new");
  EXPECT_EQ(hub.metadata.labels.size(), 1u);
  EXPECT_EQ(*hub.metadata.labels.find("shared"), "older");
  EXPECT_FALSE(hub.spec.meta_spec.capabilities.has_value());
  EXPECT_EQ(hub.type_meta.api_version, "meta.pkg.velmora.io/v1alpha1");

  // From the hub, the older object reads the hub's version.
  v1::Configuration fresh;
  fresh.type_meta.api_version = "meta.pkg.velmora.io/v1";
  fresh.type_meta.kind = "Configuration";
  // The same holds in the other direction: the nameless hub overwrites the name "new" with an
  // empty one.
  ASSERT_TRUE(older->convert_from(fresh).has_value());
  EXPECT_EQ(older->type_meta.api_version, "meta.pkg.velmora.io/v1");
  EXPECT_EQ(older->metadata.name, "");
}

// A hub of the wrong kind is found only at run time, by the dynamic_cast in the conversion
// templates. Function has no v1alpha1 counterpart, so it is a wrong hub for both older kinds.
TEST(PackageMetadataV1alpha1, EachKindRefusesTheOtherHubs) {
  v1::Provider provider;
  v1::Configuration configuration;
  v1::Function function;
  provider.metadata.name = "untouched";
  struct Case {
    std::string_view name;
    // Base class pointers let one table hold both older kinds and all three hubs; the objects are
    // the locals above, which outlive the table.
    kube::Convertible* older;
    kube::Hub* wrong_hub;
    std::string_view to_text;
    std::string_view from_text;
  };
  Provider p;
  Configuration c;
  p.metadata.name = "older";
  const Case cases[] = {
      {"provider given a configuration", &p, &configuration, "must convert to *v1.Provider",
       "must convert from *v1.Provider"},
      {"provider given a function", &p, &function, "must convert to *v1.Provider",
       "must convert from *v1.Provider"},
      {"configuration given a provider", &c, &provider, "must convert to *v1.Configuration",
       "must convert from *v1.Configuration"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto to = k.older->convert_to(*k.wrong_hub);
    ASSERT_FALSE(to.has_value());
    EXPECT_EQ(to.error().text(), k.to_text);
    auto from = k.older->convert_from(*k.wrong_hub);
    ASSERT_FALSE(from.has_value());
    EXPECT_EQ(from.error().text(), k.from_text);
  }
  // The kind is checked before anything is assigned, so a refused conversion leaves its target
  // alone: provider was the target of a failed convert_to, and p of two failed convert_from calls.
  EXPECT_EQ(provider.metadata.name, "untouched");
  EXPECT_EQ(p.metadata.name, "older");
}

// The roles are the reverse of the v1 kinds: an object made here is convertible and is not a hub.
TEST(PackageMetadataV1alpha1, RegistersConfigurationThenProvider) {
  kube::Scheme s;
  ASSERT_TRUE(add_to_scheme(s).has_value());
  EXPECT_EQ(s.known_kinds(kSchemeGroupVersion),
            (std::vector<std::string>{"Configuration", "Provider"}));
  EXPECT_FALSE(s.recognizes({"meta.pkg.velmora.io", "v1alpha1", "ProviderList"}));
  EXPECT_EQ(kProviderGroupKind, "Provider.meta.pkg.velmora.io");
  EXPECT_EQ(kConfigurationKindAPIVersion, "Configuration.meta.pkg.velmora.io/v1alpha1");
  EXPECT_EQ(kProviderGroupVersionKind,
            (kube::GroupVersionKind{"meta.pkg.velmora.io", "v1alpha1", "Provider"}));
  auto o = s.new_object(kProviderGroupVersionKind);
  ASSERT_TRUE(o.has_value());
  EXPECT_NE((*o)->as_convertible(), nullptr);
  EXPECT_EQ((*o)->as_hub(), nullptr);
}

}  // namespace
}  // namespace velmora::apis::pkg::meta::v1alpha1
