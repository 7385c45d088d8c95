/*
 * Checks the passes that rewrite OpenAPI component schemas ahead of Go code generation, along with
 * the helpers for type names and shared packages. A table test builds a document around each row's
 * schemas, runs a single pass on it in place and compares the schemas left over with the expected
 * ones as sorted JSON texts. Two smaller tests cover what the table does not show: the members of
 * a document outside its components, and the functions that take a name instead of a document.
 */
#include "internal/schemas/generator/go_passes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "platform/json/encode.h"
#include "platform/json/parse.h"
#include "platform/kube/codec.h"

namespace velmora::internal::schemas::generator {
namespace {

// Splices `schemas`, the text of a JSON object keyed by component name, into a whole document.
// Paths and servers are filled in too, so that a test can tell when a pass clears them.
openapi::Document document(std::string_view schemas) {
  auto doc = kube::decode_json<openapi::Document>(
      "{\"openapi\":\"3.0.0\",\"info\":{},\"paths\":{\"/x\":{}},\"servers\":[{}],\"components\":{\"schemas\":" +
      std::string(schemas) + "}}");
  // EXPECT rather than ASSERT, because a failing ASSERT returns without a value and this function
  // has to return one. The error text is read on failure alone, when there is an error to read.
  EXPECT_TRUE(doc.has_value()) << doc.error().text();
  return doc ? *doc : openapi::Document{};
}

// Each pass on a small document, with the component schemas it leaves.
TEST(GoPasses, RewriteAsTheTablesSay) {
  // Each row runs one pass alone, so a difference points at that pass and not at an earlier one.
  // `in` and `want` are both objects of component schemas.
  struct Case {
    std::string_view name;
    Pass pass;
    std::string_view in, want;
  };
  // In the first row the names grow along the path: Bucket, then BucketSpec, BucketSpecForProvider
  // and, for the array's elements, BucketSpecForProviderItem. The component "bad." has nothing
  // after its last dot and is expected to disappear. In the enum row, "fast" under property mode
  // of K becomes KModeFast, while integers get an empty name each, which keeps both lists the same
  // length.
  const Case cases[] = {
      {"type names down properties and items", go_rename_types,
       R"({"acme.platform.v1.Bucket":{"properties":{"spec":{"properties":{"forProvider":{"items":{"type":"object"},"type":"array"}}}}},"bad.":{}})",
       R"({"acme.platform.v1.Bucket":{"properties":{"spec":{"properties":{"forProvider":{"items":{"type":"object","x-go-type-name":"BucketSpecForProviderItem","x-go-type-name-verbatim":true},"type":"array","x-go-type-name":"BucketSpecForProvider","x-go-type-name-verbatim":true}},"x-go-type-name":"BucketSpec","x-go-type-name-verbatim":true}},"x-go-type-name":"Bucket","x-go-type-name-verbatim":true}})"},
      {"enum names, empty for non-texts", go_rename_enums,
       R"({"a.v1.K":{"properties":{"mode":{"enum":["fast","slow"]},"level":{"enum":[1,2]}}},"bad.":{"enum":["x"]}})",
       R"({"a.v1.K":{"properties":{"level":{"enum":[1,2],"x-enum-varnames":["",""]},"mode":{"enum":["fast","slow"],"x-enum-varnames":["KModeFast","KModeSlow"]}}}})"},
      {"numbers at the top levels only", go_replace_number_with_int,
       R"({"a.v1.K":{"properties":{"n":{"type":"number"},"list":{"items":{"type":"number"},"type":"array"},"obj":{"properties":{"deep":{"type":"number"}}}}},"a.v1.N":{"type":["number","null"]}})",
       R"({"a.v1.K":{"properties":{"list":{"items":{"type":"number","x-go-type":"int"},"type":"array"},"n":{"type":"number","x-go-type":"int"},"obj":{"properties":{"deep":{"type":"number"}}}}},"a.v1.N":{"type":["number","null"],"x-go-type":"int"}})"},
      {"required lists at any depth, not of a component's items", go_remove_required,
       R"({"a.v1.K":{"required":["a"],"properties":{"a":{"required":["b"],"properties":{"b":{"required":["c"]}},"items":{"required":["d"]}}}},"a.v1.L":{"items":{"required":["x"],"properties":{"p":{"required":["y"]}}}}})",
       R"({"a.v1.K":{"properties":{"a":{"items":{},"properties":{"b":{}}}}},"a.v1.L":{"items":{"properties":{"p":{}},"required":["x"]}}})"},
      {"allOf of one shared reference, CRD mode", go_reference_k8s_types_for_crds,
       R"({"a.v1.K":{"properties":{"metadata":{"allOf":[{"$ref":"#/components/schemas/io.k8s.apimachinery.pkg.apis.meta.v1.ObjectMeta"}],"description":"m"}}}})",
       R"({"a.v1.K":{"properties":{"metadata":{"description":"m","x-go-type":"metav1.ObjectMeta","x-go-type-import":{"name":"metav1","path":"dev.velmora.io/models/io/k8s/meta/v1"}}}}})"},
      {"mixed allOf keeps its elements", go_reference_k8s_types_for_crds,
       R"({"a.v1.K":{"properties":{"m":{"allOf":[{"$ref":"#/components/schemas/io.k8s.apimachinery.pkg.apis.meta.v1.ObjectMeta"},{"type":"object"}]}}}})",
       R"({"a.v1.K":{"properties":{"m":{"allOf":[{"x-go-type":"metav1.ObjectMeta","x-go-type-import":{"name":"metav1","path":"dev.velmora.io/models/io/k8s/meta/v1"}},{"type":"object"}]}}}})"},
      {"shared mode, through items and additionalProperties", go_reference_k8s_types,
       R"({"a.v1.K":{"properties":{"l":{"items":{"$ref":"#/components/schemas/io.k8s.apimachinery.pkg.apis.meta.v1.Time"}},"q":{"additionalProperties":{"$ref":"#/components/schemas/io.k8s.apimachinery.pkg.api.resource.Quantity"}},"o":{"$ref":"#/components/schemas/a.v1.Other"}}}})",
       R"({"a.v1.K":{"properties":{"l":{"items":{"x-go-type":"metacorev1.Time","x-go-type-import":{"name":"metacorev1","path":"dev.velmora.io/models/io/k8s/core/meta/v1"}}},"o":{"$ref":"#/components/schemas/a.v1.Other"},"q":{"additionalProperties":{"x-go-type":"resourcev1.Quantity","x-go-type-import":{"name":"resourcev1","path":"dev.velmora.io/models/io/k8s/resource/v1"}}}}}})"},
      {"shared components removed", go_remove_k8s,
       R"({"io.k8s.api.core.v1.Pod":{},"io.k8s.apimachinery.pkg.runtime.RawExtension":{},"a.v1.K":{}})",
       R"({"a.v1.K":{}})"},
      {"apiVersion and kind of the core group", go_add_defaults,
       R"({"io.k8s.api.core.v1.Pod":{"properties":{"apiVersion":{"type":"string"},"kind":{"type":"string"}},"x-kubernetes-group-version-kind":[{"group":"","kind":"Pod","version":"v1"}]},"a.v1.NoKind":{"properties":{"kind":{}}}})",
       R"({"a.v1.NoKind":{"properties":{"kind":{}}},"io.k8s.api.core.v1.Pod":{"properties":{"apiVersion":{"default":"v1","enum":["v1"],"type":"string"},"kind":{"default":"Pod","enum":["Pod"],"type":"string"}},"x-kubernetes-group-version-kind":[{"group":"","kind":"Pod","version":"v1"}]}})"},
  };
  for (const Case& c : cases) {
    // All rows share the same assertions, so the trace is what names the failing row.
    SCOPED_TRACE(c.name);
    openapi::Document doc = document(c.in);
    c.pass(doc);
    auto want = json::parse(c.want);
    // ASSERT, because `want` is dereferenced below. It ends the whole test, so later rows do not
    // run after a malformed expectation.
    ASSERT_TRUE(want.has_value());
    json::Object got_schemas;
    // The names are copied along with the schemas, so a component wrongly kept or dropped shows up
    // in the comparison as well.
    for (const auto& [name, schema] : doc.components->schemas.entries()) got_schemas.append(name, schema);
    json::Value got(std::move(got_schemas));
    // Compare as sorted JSON texts, so member order inside schemas does not matter.
    auto sorted = [](json::Value v) {
      // A std::function, since the lambda has to call itself by name.
      std::function<void(json::Value&)> sort = [&](json::Value& x) {
        if (x.is_array()) {
          // Elements are sorted inside but keep their places, so the order of lists such as enum
          // and x-enum-varnames still counts.
          for (auto& e : x.as_array()) sort(e);
        }
        if (!x.is_object()) return;
        std::vector<std::pair<std::string, json::Value>> m(x.as_object().begin(), x.as_object().end());
        std::sort(m.begin(), m.end(), [](auto& a, auto& b) { return a.first < b.first; });
        json::Object o;
        for (auto& [k, e] : m) {
          // The child is sorted before it is appended, so that the rebuilt object receives the
          // sorted form.
          sort(e);
          o.append(k, e);
        }
        x = std::move(o);
      };
      sort(v);
      return *json::encode(v);
    };
    EXPECT_EQ(sorted(got), sorted(*want));
  }
}

// Both members checked for null were filled by document(), so the checks fail if the pass does
// nothing. The single component must survive.
TEST(GoPasses, KeepOnlyComponents) {
  openapi::Document doc = document(R"({"a.v1.K":{}})");
  go_keep_only_components(doc);
  EXPECT_TRUE(doc.paths.is_null());
  EXPECT_TRUE(doc.servers.is_null());
  EXPECT_EQ(doc.components->schemas.size(), 1u);
}

TEST(GoPasses, FixName) {
  EXPECT_EQ(go_fix_name("io.k8s.api.core.v1.PodSpec"), "PodSpec");
  EXPECT_EQ(go_fix_name("acme.platform.v1.Bucket"), "Bucket");
  EXPECT_EQ(go_fix_name("BucketApiVersion"), "BucketAPIVersion");
  // A name ending in a dot has an empty last label, and the result is empty rather than an error.
  EXPECT_EQ(go_fix_name("a.v1."), "");
  // The lookup takes a full reference or a bare schema name. The flag picks the alias for the same
  // package: metav1 when true, metacorev1 when false.
  EXPECT_EQ(shared_package("#/components/schemas/io.k8s.apimachinery.pkg.apis.meta.v1.Time", true)->alias, "metav1");
  EXPECT_EQ(shared_package("io.k8s.apimachinery.pkg.apis.meta.v1.Time", false)->alias, "metacorev1");
  // A name outside the shared packages gives null, so callers must test the result before reading
  // its alias.
  EXPECT_EQ(shared_package("a.v1.K", false), nullptr);
}

}  // namespace
}  // namespace velmora::internal::schemas::generator
