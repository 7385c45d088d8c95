/*
 * Checks that a deployment runtime config survives YAML and JSON unchanged, that copies are
 * independent, and what is written for empty parts. The first test reads a full document and then
 * edits a copy of the result, including the Deployment spec held as a JSON value. The second
 * covers absent, empty and wrongly typed input.
 */
#include "apis/pkg/v1beta1/deployment_runtime_config.h"

#include <gtest/gtest.h>

#include "platform/kube/codec.h"
#include "platform/kube/round_trip_for_test.h"

namespace velmora::apis::pkg::v1beta1 {
namespace {


// The Deployment spec keeps its keys in the order read; the document's own
// order below is already sorted, as the YAML writer sorts.
TEST(DeploymentRuntimeConfig, RoundTripsItsTemplates) {
  // The two texts describe one object in different key orders: the YAML is sorted, so
  // serviceAccountTemplate precedes serviceTemplate, while the JSON follows the order in which the
  // records list their fields.
  const DeploymentRuntimeConfig drc = kube::testing::expect_round_trip<DeploymentRuntimeConfig>(
      VELMORA_GOREF_YAMLREF,
      "apiVersion: pkg.velmora.io/v1beta1\n"
      "kind: DeploymentRuntimeConfig\n"
      "metadata:\n"
      "  creationTimestamp: null\n"
      "  name: debug\n"
      "spec:\n"
      "  deploymentTemplate:\n"
      "    metadata:\n"
      "      annotations:\n"
      "        prometheus.io/scrape: \"true\"\n"
      "      labels:\n"
      "        app: runtime\n"
      "    spec:\n"
      "      replicas: 2\n"
      "      selector:\n"
      "        matchLabels:\n"
      "          app: runtime\n"
      "      template:\n"
      "        spec:\n"
      "          containers:\n"
      "          - args:\n"
      "            - --debug\n"
      "            name: package-runtime\n"
      "            resources:\n"
      "              limits:\n"
      "                memory: 512Mi\n"
      "  serviceAccountTemplate:\n"
      "    metadata:\n"
      "      name: runtime-sa\n"
      "  serviceTemplate:\n"
      "    metadata:\n"
      "      labels:\n"
      "        app: runtime\n",
      R"({"kind":"DeploymentRuntimeConfig","apiVersion":"pkg.velmora.io/v1beta1","metadata":{)"
      R"("name":"debug","creationTimestamp":null},"spec":{"deploymentTemplate":{"metadata":{)"
      R"("annotations":{"prometheus.io/scrape":"true"},"labels":{"app":"runtime"}},)"
      R"("spec":{"replicas":2,"selector":{"matchLabels":{"app":"runtime"}},"template":{"spec":{)"
      R"("containers":[{"args":["--debug"],"name":"package-runtime","resources":{"limits":{)"
      R"("memory":"512Mi"}}}]}}}},"serviceTemplate":{"metadata":{"labels":{"app":"runtime"}}},)"
      R"("serviceAccountTemplate":{"metadata":{"name":"runtime-sa"}}}})");

  // Changing a label or the replica count of a copy leaves the source as it was.
  DeploymentRuntimeConfig copy = drc;
  copy.spec.deployment_template->metadata->labels["app"] = "other";
  // The spec is a JSON value with no typed members, so the replica count is reached by its key.
  copy.spec.deployment_template->spec->value.as_object()["replicas"] = 5;
  // Building a std::string on one side makes this compare characters rather than pointers.
  EXPECT_EQ(drc.spec.deployment_template->metadata->labels.find("app")->c_str(),
            std::string("runtime"));
  EXPECT_EQ(drc.spec.deployment_template->spec->value.find("replicas")->as_int(), 2);
  EXPECT_FALSE(kube::equal(copy, drc));
}

TEST(DeploymentRuntimeConfig, EmptyPartsAreLeftOut) {
  // The metadata and spec are written even when empty, and creationTimestamp as null; kind and
  // apiVersion are unset and left out.
  EXPECT_EQ(*kube::encode_json(DeploymentRuntimeConfig{}),
            R"({"metadata":{"creationTimestamp":null},"spec":{}})");
  ObjectMeta meta;
  // A present but empty map is omitted like an absent one, but an optional name that is set is
  // written even when its text is empty.
  meta.labels = kube::Map<std::string>::empty_map();
  meta.name = "";
  EXPECT_EQ(*kube::encode_json(meta), R"({"name":""})");
  const ObjectMeta copy = meta;
  // The JSON does not show whether a map is empty or absent, but a copy keeps the difference.
  EXPECT_TRUE(copy.labels.has_value());
  EXPECT_FALSE(copy.annotations.has_value());

  // The spec must be a JSON object. A string fails the whole decode, and the error gives the path
  // to the field and the expected type.
  auto bad = kube::decode_json<DeploymentRuntimeConfig>(
      R"({"spec":{"deploymentTemplate":{"spec":"replicas: 2"}}})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(),
            "json: cannot unmarshal string into Go struct field "
            "DeploymentTemplate.spec.deploymentTemplate.spec of type v1.DeploymentSpec");
}

}  // namespace
}  // namespace velmora::apis::pkg::v1beta1
