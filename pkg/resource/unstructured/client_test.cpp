/*
 * Runs the wrapping client and its status writer against an in-memory cluster, passing composite,
 * composed and claim views where a kube object is expected. The inner client stays at hand beside
 * the wrapper, so what a view holds after a call can be compared with what the cluster really
 * stores. Reads must fill the object inside the view, writes must send that object and put the
 * answer back into it, and a status apply must refuse a view.
 */
#include "pkg/resource/unstructured/client.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "pkg/resource/unstructured/claim/claim.h"
#include "pkg/resource/unstructured/composed/composed.h"
#include "pkg/resource/unstructured/composite/composite.h"
#include "platform/json/encode.h"
#include "platform/json/parse.h"
#include "platform/kubeclient/memory.h"

namespace velmora::resource::unstructured {
namespace {

// Meant for literals known to be good: both results are unwrapped without a check.
kube::Unstructured obj(std::string_view json) {
  return kube::Unstructured::from_value(json::parse(json).value()).value();
}

// Must agree with the resource registered in cluster() and with the apiVersion and kind of the
// stored JSON, since the views carry it to say which resource a call is about.
const kube::GroupVersionKind kXBucket{"acme.io", "v1", "XBucket"};

// A cluster holding one legacy-layout composite, served with a status
// subresource.
std::unique_ptr<kubeclient::Client> cluster() {
  auto resources = kubeclient::builtin_resources();
  // The built-in resources do not include this kind, so it is added by hand. The false for
  // namespaced is what is_object_namespaced reports later, and the status entry is there for the
  // calls through c.status().
  resources.push_back({"acme.io",
                       {{"v1",
                         {{.name = "xbuckets",
                           .singular_name = "xbucket",
                           .group = "acme.io",
                           .version = "v1",
                           .kind = "XBucket",
                           .namespaced = false,
                           .verbs = {"get", "list", "create", "update", "patch", "delete"},
                           .subresources = {"status"}}}}}});
  auto c = kubeclient::new_memory_client(
      {obj(R"({"apiVersion":"acme.io/v1","kind":"XBucket","metadata":{"name":"b1"},
               "spec":{"compositionRef":{"name":"c1"},"claimRef":{"apiVersion":"acme.io/v1",
               "kind":"Bucket","name":"b","namespace":"ns"}},
               "status":{"conditions":[{"type":"Ready","status":"True","reason":"Available",
               "lastTransitionTime":"2024-01-01T00:00:00Z"}]}})")},
      resources);
  EXPECT_TRUE(c.has_value()) << c.error().text();
  return std::move(*c);
}

// The view starts with a kind and, when given, a name. A get takes its name from the key, so the
// nameless form is enough there; a create needs the name in the object.
composite::Unstructured xbucket_view(std::string_view name = "") {
  composite::Unstructured v(kube::Unstructured(), composite::Schema::kLegacy);
  v.get_unstructured().set_group_version_kind(kXBucket);
  if (!name.empty()) v.get_unstructured().set_name(std::string(name));
  return v;
}

TEST(WrapperClient, GetFillsTheViewsOwnObject) {
  auto kube = cluster();
  WrapperClient c = new_client(*kube);
  composite::Unstructured v = xbucket_view();
  ASSERT_TRUE(c.get({}, {"", "b1"}, v).has_value());
  // The layout belongs to the view and is not part of the fetched object, so it is still legacy
  // after the get, and the next two reads look directly under spec, where the stored object has
  // its references.
  EXPECT_EQ(v.schema(), composite::Schema::kLegacy);
  EXPECT_EQ(v.get_composition_reference()->name, "c1");
  EXPECT_EQ(v.get_claim_reference()->namespace_, "ns");
  EXPECT_EQ(v.get_condition("Ready").reason, "Available");
  // The seeded JSON has no resource version, so a non-empty one must come from the cluster's
  // answer.
  EXPECT_FALSE(v.get_unstructured().get_resource_version().empty());

  // A plain generic object is filled itself.
  kube::Unstructured plain;
  plain.set_group_version_kind(kXBucket);
  ASSERT_TRUE(c.get({}, {"", "b1"}, plain).has_value());
  EXPECT_EQ(plain, v.get_unstructured());

  // The wrapped client's errors pass unchanged, and the view keeps its object.
  auto direct = kube->get({}, kXBucket, {"", "zz"});
  // The same missing name is asked for through both clients, so the texts can be compared without
  // spelling the message out here.
  auto missing = c.get({}, {"", "zz"}, v);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), direct.error().text());
  EXPECT_EQ(missing.error().code(), Code::kNotFound);
  EXPECT_EQ(v.get_composition_reference()->name, "c1");
}

TEST(WrapperClient, WritesSendTheViewsContentAndKeepTheAnswer) {
  using apis::core::v2::Condition;
  using reference::ObjectReference;
  auto kube = cluster();
  WrapperClient c = new_client(*kube);
  // Reads past the wrapper, so checks on stored(...) show what reached the cluster and not what
  // the view holds. A failed read is reported and gives a view over an empty object instead of
  // unwrapping the error.
  auto stored = [&](std::string_view name) {
    auto got = kube->get({}, kXBucket, {"", std::string(name)});
    EXPECT_TRUE(got.has_value());
    return composite::Unstructured(got ? *got : kube::Unstructured(), composite::Schema::kLegacy);
  };

  composite::Unstructured made = xbucket_view("b2");
  made.set_composition_reference(ObjectReference{.name = "c2"});
  ASSERT_TRUE(c.create({}, made).has_value());
  EXPECT_FALSE(made.get_unstructured().get_uid().empty());  // what the cluster stored
  // Equality covers the whole object, including what the cluster filled in, so made can serve as
  // the base of the update that follows.
  EXPECT_EQ(made.get_unstructured(), stored("b2").get_unstructured());
  EXPECT_EQ(stored("b2").get_composition_reference()->name, "c2");

  made.set_composition_reference(ObjectReference{.name = "c3"});
  ASSERT_TRUE(c.update({}, made).has_value());
  EXPECT_EQ(stored("b2").get_composition_reference()->name, "c3");

  // The patch text is independent of made, so reading "Manual" from made afterwards shows that the
  // answer was written back into the view.
  const kubeclient::Patch manual{kubeclient::PatchType::kMerge,
                                 R"({"spec":{"compositionUpdatePolicy":"Manual"}})"};
  ASSERT_TRUE(c.patch({}, made, manual).has_value());
  EXPECT_EQ(made.get_composition_update_policy(), "Manual");
  EXPECT_EQ(stored("b2").get_composition_update_policy(), "Manual");

  // The status subresource through another kind of view of the same object.
  composed::Unstructured status(made.get_unstructured());
  // This view holds its own copy of the object, so made does not see the change; the checks read
  // the stored object again.
  status.set_conditions({Condition{.type = "Synced", .status = "False", .reason = "Creating"}});
  ASSERT_TRUE(c.status().update({}, status).has_value());
  EXPECT_EQ(stored("b2").get_condition("Synced").reason, "Creating");
  const kubeclient::Patch generation{kubeclient::PatchType::kMerge,
                                     R"({"status":{"observedGeneration":9}})"};
  ASSERT_TRUE(c.status().patch({}, status, generation).has_value());
  EXPECT_EQ(status.get_observed_generation(), 9);
  EXPECT_EQ(stored("b2").get_observed_generation(), 9);

  EXPECT_EQ(c.group_version_kind_for(made), kXBucket);
  EXPECT_EQ(c.is_object_namespaced({}, made).value(), false);
  // No such pod is stored. The answer depends on the kind alone, which builtin_resources()
  // supplies.
  claim::Unstructured pod(obj(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"p"}})"));
  EXPECT_EQ(c.is_object_namespaced({}, pod).value(), true);

  ASSERT_TRUE(c.remove({}, made).has_value());
  EXPECT_EQ(kube->get({}, kXBucket, {"", "b2"}).error().code(), Code::kNotFound);
  // The nameless view only tells which kind to remove. With b2 already gone, b1 is still stored
  // here, so the empty list below shows that it went too.
  ASSERT_TRUE(c.remove_all_of({}, xbucket_view(), {}).has_value());
  EXPECT_TRUE(c.list({}, kXBucket, {}).value().items.empty());
}

TEST(StatusWriter, ApplyRefusesViewsAndPassesObjects) {
  auto kube = cluster();
  WrapperClient c = new_client(*kube);
  const composite::Unstructured view = xbucket_view("b1");
  auto refused = c.status().apply({}, view, {.field_manager = "test"});
  ASSERT_FALSE(refused.has_value());
  // The refusal names the type of the view, which is why the text is checked for two kinds of view
  // over the same object.
  EXPECT_EQ(refused.error().text(),
            "cannot apply status for unstructured *composite.Unstructured; use a typed "
            "ApplyConfiguration or Patch with ApplyPatchType");
  const composed::Unstructured composed_view(view.get_unstructured());
  EXPECT_EQ(c.status().apply({}, composed_view, {.field_manager = "test"}).error().text(),
            "cannot apply status for unstructured *composed.Unstructured; use a typed "
            "ApplyConfiguration or Patch with ApplyPatchType");

  // The client's own apply passes a configuration as given.
  const kube::Unstructured config = obj(
      R"({"apiVersion":"acme.io/v1","kind":"XBucket","metadata":{"name":"b3"},"spec":{"x":1}})");
  // Nothing named b3 exists before, so this apply creates it, and the direct read below finds it.
  auto applied = c.apply({}, config, {.field_manager = "test"});
  ASSERT_TRUE(applied.has_value()) << applied.error().text();
  EXPECT_EQ(kube->get({}, kXBucket, {"", "b3"}).value().get_name(), "b3");
}

}  // namespace
}  // namespace velmora::resource::unstructured
