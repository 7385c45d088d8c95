/*
 * Checks the v1beta1 Function kind from its encoded text through to the hub. One fixture manifest
 * is decoded directly by the round-trip test and later through a scheme, where the result is
 * offered to hub kinds until one accepts it. The tests between them start from JSON or from
 * objects built in place, and cover conversion in both directions, the difference between absent
 * and empty lists, and refusal of a foreign hub.
 */
#include "apis/pkg/meta/v1beta1/function.h"

#include <gtest/gtest.h>

#include "apis/pkg/meta/v1/conversion_for_test.h"
#include "apis/pkg/meta/v1/register.h"
#include "apis/pkg/meta/v1beta1/register.h"
#include "platform/kube/codec.h"
#include "platform/kube/round_trip_for_test.h"
#include "platform/kube/scheme.h"

namespace velmora::apis::pkg::meta::v1beta1 {
namespace {


// The quotes keep the constraint a YAML string: a plain scalar starting with > would be read as a
// block scalar header.
constexpr std::string_view kFunctionYaml =
    "apiVersion: meta.pkg.velmora.io/v1beta1\n"
    "kind: Function\n"
    "metadata:\n"
    "  creationTimestamp: null\n"
    "  labels:\n"
    "    velmora.io/language: go\n"
    "  name: function-auto-ready\n"
    "spec:\n"
    "  dependsOn:\n"
    "  - function: registry.example.org/fn/helpers\n"
    "    version: \"\"\n"
    "  velmora:\n"
    "    version: '>=v1.14.0'\n";

TEST(FunctionMetadataV1beta1, RoundTrips) {
  kube::testing::expect_round_trip<Function>(
      VELMORA_GOREF_YAMLREF, kFunctionYaml,
      R"({"kind":"Function","apiVersion":"meta.pkg.velmora.io/v1beta1","metadata":{)"
      R"("name":"function-auto-ready","creationTimestamp":null,"labels":{)"
      R"("velmora.io/language":"go"}},"spec":{"velmora":{"version":"\u003e=v1.14.0"},)"
      R"("dependsOn":[{"function":"registry.example.org/fn/helpers","version":""}]}})");
}

TEST(FunctionMetadataV1beta1, ConvertsToTheHubAndBackWithoutLoss) {
  struct Case {
    std::string_view name;
    std::string_view json;
  };
  // The last three cases guard presence: a field that is missing, a list that is present with no
  // items, and a text that is present but empty must each survive the trip as they were.
  const Case cases[] = {
      {"realistic", R"({"apiVersion":"meta.pkg.velmora.io/v1beta1","kind":"Function",)"
                    R"("metadata":{"name":"f","labels":{"a":"b"}},"spec":{"velmora":{)"
                    R"("version":">=v1.14.0"},"dependsOn":[{"function":"x","version":"v1"},)"
                    R"({"apiVersion":"pkg.velmora.io/v1","kind":"Function","package":"y",)"
                    R"("version":""}],"capabilities":["operation"]}})"},
      {"empty", "{}"},
      {"present empty lists", R"({"spec":{"dependsOn":[],"capabilities":[]}})"},
      {"every dependency text present but empty",
       R"({"spec":{"dependsOn":[{"apiVersion":"","kind":"","package":"","provider":"",)"
       R"("configuration":"","function":"","version":""}]}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = kube::decode_json<Function>(c.json);
    ASSERT_TRUE(f.has_value()) << f.error().text();
    const v1::Function hub = v1::testing::expect_lossless<v1::Function>(*f);
    // The free functions must agree with the member conversions, since callers can use either
    // route.
    EXPECT_TRUE(kube::equal(hub, to_hub(*f)));
    EXPECT_TRUE(kube::equal(from_hub(hub), *f));
    // The hub is not given its own version.
    EXPECT_EQ(hub.type_meta.api_version, f->type_meta.api_version);
  }
}

// Absent capabilities stay absent in the hub's spec, and only the getter supplies "composition". A
// present empty list suppresses that default, so the getter then returns zero items.
TEST(FunctionMetadataV1beta1, CapabilitiesAndDependenciesConvertAsTheyAre) {
  Function absent;
  v1::Function hub;
  ASSERT_TRUE(absent.convert_to(hub).has_value());
  EXPECT_FALSE(hub.spec.meta_spec.capabilities.has_value());
  EXPECT_EQ(hub.get_capabilities().items(), std::vector<std::string>{"composition"});
  EXPECT_EQ(*kube::encode_json(hub.spec), "{}");

  Function empty;
  empty.spec.meta_spec.capabilities = kube::List<std::string>::empty_list();
  Dependency only_function;
  only_function.function = "registry.example.org/fn/helpers";
  only_function.version = "v0.1.0";
  empty.spec.meta_spec.depends_on.push_back(only_function);
  // The hub from the first conversion is reused, so this also shows that converting replaces what
  // the getter reported before.
  ASSERT_TRUE(empty.convert_to(hub).has_value());
  EXPECT_TRUE(hub.get_capabilities().has_value());
  EXPECT_EQ(hub.get_capabilities().size(), 0u);
  EXPECT_EQ(*kube::encode_json(hub.spec.meta_spec.depends_on[0]),
            R"({"function":"registry.example.org/fn/helpers","version":"v0.1.0"})");
}

// Both directions are tried against a Provider, and the names on each side show that a refused
// conversion leaves its target untouched.
TEST(FunctionMetadataV1beta1, RefusesOtherHubsAndChangesNothing) {
  Function f;
  f.metadata.name = "mine";
  v1::Provider provider;
  provider.metadata.name = "provider";
  auto to = f.convert_to(provider);
  ASSERT_FALSE(to.has_value());
  EXPECT_EQ(to.error().text(), "must convert to *v1.Function");
  EXPECT_EQ(to.error().cause(), nullptr);
  EXPECT_EQ(provider.metadata.name, "provider");
  auto from = f.convert_from(provider);
  ASSERT_FALSE(from.has_value());
  EXPECT_EQ(from.error().text(), "must convert from *v1.Function");
  EXPECT_EQ(f.metadata.name, "mine");
}

TEST(FunctionMetadataV1beta1, RegistersAndConvertsThroughTheScheme) {
  kube::Scheme s;
  ASSERT_TRUE(add_to_scheme(s).has_value());
  ASSERT_TRUE(v1::add_to_scheme(s).has_value());
  EXPECT_EQ(s.known_kinds(kSchemeGroupVersion), std::vector<std::string>{"Function"});
  EXPECT_FALSE(s.recognizes({"meta.pkg.velmora.io", "v1beta1", "FunctionList"}));
  EXPECT_EQ(kFunctionKindAPIVersion, "Function.meta.pkg.velmora.io/v1beta1");
  EXPECT_EQ(kFunctionGroupKind, "Function.meta.pkg.velmora.io");

  // As the package parser does: offer the hub kinds in turn, keep the first
  // that takes the object.
  auto older = s.decode_yaml(kFunctionYaml);
  ASSERT_TRUE(older.has_value()) << older.error().text();
  kube::Convertible* c = (*older)->as_convertible();
  ASSERT_NE(c, nullptr);
  std::vector<std::string> refused;
  std::unique_ptr<kube::Object> taken;
  // Function comes last, so the loop has to pass two refusals before it succeeds.
  for (const auto& gvk : {v1::kProviderGroupVersionKind, v1::kConfigurationGroupVersionKind,
                          v1::kFunctionGroupVersionKind}) {
    auto hub = s.new_object(gvk);
    ASSERT_TRUE(hub.has_value());
    // The error names the type that was wanted, not the one offered, which is why both refusals
    // read the same.
    if (auto r = c->convert_to(*(*hub)->as_hub()); !r) {
      refused.push_back(r.error().text());
      continue;
    }
    // Ownership moves out of the loop so that the accepted hub outlives this iteration.
    taken = std::move(*hub);
    break;
  }
  EXPECT_EQ(refused, (std::vector<std::string>{"must convert to *v1.Function",
                                               "must convert to *v1.Function"}));
  ASSERT_NE(taken, nullptr);
  const v1::Function* hub = kube::object_as<v1::Function>(*taken);
  ASSERT_NE(hub, nullptr);
  EXPECT_EQ(hub->metadata.name, "function-auto-ready");
  EXPECT_EQ(hub->get_velmora_constraints()->version, ">=v1.14.0");
}

}  // namespace
}  // namespace velmora::apis::pkg::meta::v1beta1
