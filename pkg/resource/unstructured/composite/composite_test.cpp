/*
 * Drives composite views over JSON objects and checks both what they return and the JSON they
 * leave behind. Accessor pairs are described as table rows with a setter, a getter and the
 * expected JSON; one test runs the control-field rows through the layouts, another runs the
 * legacy-only rows through both. Stored values are read with at(), which walks the object without
 * the view's getters, so a setter and getter that agree on a wrong path still fail. The other
 * tests cover unreadable values, merging, conditions, self references and copies.
 */
#include "pkg/resource/unstructured/composite/composite.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/fieldpath/paved.h"
#include "platform/json/encode.h"
#include "platform/json/parse.h"
#include "platform/kube/codec.h"

namespace velmora::resource::unstructured::composite {
namespace {

using apis::core::v2::Condition;
using apis::core::v2::ConditionType;
using reference::ObjectReference;

// A parse failure is reported together with the text that caused it, and an empty object takes its
// place so that the error is not unwrapped.
kube::Unstructured object_of(std::string_view json) {
  auto v = json::parse(json);
  EXPECT_TRUE(v.has_value()) << json;
  return kube::Unstructured::from_value(v ? *v : json::Object()).value();
}

// The json_of overloads bring getter results of unrelated types to plain text, which lets one
// Accessor type describe them all.
std::string json_of(const json::Value& v) { return json::encode(v).value(); }

template <class T>
std::string json_of(const std::optional<T>& r) {
  // The bare word none cannot be mistaken for a stored text "none", since that would be encoded
  // with its quotes.
  return r ? json_of(kube::codec::encode_value(*r)) : "none";
}
template <class T>
std::string json_of(const std::vector<T>& items) {
  // Wrapped in kube::List, the type the view itself uses for lists, so an empty vector gives []
  // and not the word none.
  return json_of(kube::codec::encode_value(kube::List<T>(items)));
}

// The JSON at `path` of the view's object, or "absent".
std::string at(const Unstructured& u, std::string_view path) {
  // pave takes a mutable value, so the const is cast away for what is only a read here. A stored
  // null comes back as "null"; "absent" means that the path could not be read.
  auto v = fieldpath::pave(const_cast<json::Value&>(u.get_unstructured().value())).get_value(path);
  return v ? json_of(*v) : "absent";
}

// An accessor pair of the composite view: what its setter stores and what
// its getter reads, at `field` under the layout's prefix (or at `path` as it
// stands for the accessors of one layout only).
struct Accessor {
  std::string_view name;
  std::string_view field;
  std::string_view stored;  // the JSON the setter writes, and the getter reads back
  std::function<void(Unstructured&)> set;
  // Gives the value as JSON text, so it can be compared directly with stored or none.
  std::function<std::string(const Unstructured&)> get;
  // Rows for list getters set this to "[]", because those getters return an empty vector where the
  // others return an empty optional.
  std::string_view none = "none";  // what the getter gives when nothing is there
};

// The rows say nothing about the layout: their functions work on whatever view they are given, and
// the test puts the prefix before the field. A control field added here is therefore tested in all
// the layouts at once.
std::vector<Accessor> layout_accessors() {
  return {
      {"composition selector", "compositionSelector", R"({"matchLabels":{"tier":"gold"}})",
       [](Unstructured& u) {
         u.set_composition_selector(kube::LabelSelector{.match_labels = {{"tier", "gold"}}});
       },
       [](const Unstructured& u) { return json_of(u.get_composition_selector()); }},
      {"composition reference", "compositionRef", R"({"name":"c1"})",
       [](Unstructured& u) { u.set_composition_reference(ObjectReference{.name = "c1"}); },
       [](const Unstructured& u) { return json_of(u.get_composition_reference()); }},
      {"composition revision reference", "compositionRevisionRef", R"({"name":"c1-abc"})",
       [](Unstructured& u) {
         u.set_composition_revision_reference(kube::LocalObjectReference{"c1-abc"});
       },
       [](const Unstructured& u) { return json_of(u.get_composition_revision_reference()); }},
      {"composition revision selector", "compositionRevisionSelector",
       R"({"matchExpressions":[{"key":"k","operator":"Exists"}]})",
       [](Unstructured& u) {
         // The expected JSON has neither matchLabels nor a list of values in the expression, so
         // members left unset must not be encoded.
         u.set_composition_revision_selector(
             kube::LabelSelector{.match_expressions = {{.key = "k", .operator_ = "Exists"}}});
       },
       [](const Unstructured& u) { return json_of(u.get_composition_revision_selector()); }},
      {"composition update policy", "compositionUpdatePolicy", R"("Manual")",
       [](Unstructured& u) { u.set_composition_update_policy("Manual"); },
       [](const Unstructured& u) { return json_of(u.get_composition_update_policy()); }},
      {"resource references", "resourceRefs", R"([{"kind":"Bucket","name":"b"}])",
       [](Unstructured& u) {
         u.set_resource_references({ObjectReference{.kind = "Bucket", .name = "b"}});
       },
       [](const Unstructured& u) { return json_of(u.get_resource_references()); }, "[]"},
  };
}

// These fields lie partly under spec and partly under status, so there is no common prefix and a
// row carries its whole path.
std::vector<Accessor> legacy_accessors() {
  return {
      {"claim reference", "spec.claimRef",
       R"({"apiVersion":"acme.io/v1","kind":"Bucket","name":"b","namespace":"ns"})",
       [](Unstructured& u) {
         u.set_claim_reference(reference::Claim{"acme.io/v1", "Bucket", "b", "ns"});
       },
       [](const Unstructured& u) { return json_of(u.get_claim_reference()); }},
      {"connection secret", "spec.writeConnectionSecretToRef", R"({"name":"s","namespace":"ns"})",
       [](Unstructured& u) {
         u.set_write_connection_secret_to_reference(
             apis::core::v2::SecretReference{.name = "s", .namespace_ = "ns"});
       },
       [](const Unstructured& u) { return json_of(u.get_write_connection_secret_to_reference()); }},
      {"connection details time", "status.connectionDetails.lastPublishedTime",
       R"("2024-05-01T10:00:00Z")",
       [](Unstructured& u) {
         using namespace std::chrono;
         // Ten hours after the start of 1 May 2024 in UTC, which the codec writes as
         // 2024-05-01T10:00:00Z.
         u.set_connection_details_last_published_time(
             kube::Time(sys_seconds(sys_days(year(2024) / 5 / 1) + hours(10))));
       },
       [](const Unstructured& u) {
         return json_of(u.get_connection_details_last_published_time());
       }},
      {"claim condition types", "status.claimConditionTypes", R"(["Custom"])",
       [](Unstructured& u) {
         const ConditionType t[] = {"Custom"};
         // ASSERT_TRUE returns from the function around it, which is allowed here because the
         // lambda returns nothing. It ends the lambda only; the calling test goes on.
         ASSERT_TRUE(u.set_claim_condition_types(t).has_value());
       },
       [](const Unstructured& u) { return json_of(u.get_claim_condition_types()); }, "[]"},
  };
}

TEST(Composite, ControlFieldsFollowTheLayout) {
  struct Layout {
    Schema schema;
    std::string prefix, other;
  };
  // The third row uses 7, a value without a name in Schema, and expects the prefixes of the
  // current layout, because only kLegacy selects the other one.
  const Layout layouts[] = {{Schema::kCurrent, "spec.velmora.", "spec."},
                            {Schema::kLegacy, "spec.", "spec.velmora."},
                            {static_cast<Schema>(7), "spec.velmora.", "spec."}};
  for (const Layout& l : layouts) {
    for (const Accessor& a : layout_accessors()) {
      SCOPED_TRACE(l.prefix + std::string(a.name));
      const std::string path = l.prefix + std::string(a.field);
      const std::string other = l.other + std::string(a.field);

      // A new view for each row keeps a value written by an earlier accessor from satisfying a
      // later check.
      Unstructured written(kube::Unstructured(), l.schema);
      EXPECT_EQ(a.get(written), a.none);
      a.set(written);
      EXPECT_EQ(at(written, path), a.stored);
      // Guards against a setter that writes to both places, which the check of the right path
      // alone would miss.
      EXPECT_EQ(at(written, other), "absent");
      EXPECT_EQ(a.get(written), a.stored);

      // Read from a decoded object: the value of the other layout is not seen.
      Unstructured read(kube::Unstructured(), l.schema);
      // Stored past the view, whose setter cannot reach the other layout's path. The value itself
      // is well formed, so only its place can make the getter give none.
      ASSERT_TRUE(fieldpath::pave(read.get_unstructured().value())
                      .set_value(other, json::parse(a.stored).value())
                      .has_value());
      EXPECT_EQ(a.get(read), a.none);
    }
  }
}

TEST(Composite, LegacyOnlyFieldsAreInvisibleInTheCurrentLayout) {
  for (const Accessor& a : legacy_accessors()) {
    SCOPED_TRACE(a.name);
    Unstructured legacy(kube::Unstructured(), Schema::kLegacy);
    a.set(legacy);
    EXPECT_EQ(at(legacy, a.field), a.stored);
    EXPECT_EQ(a.get(legacy), a.stored);

    // The same object through a current-layout view: none, and writes do nothing.
    Unstructured current(legacy.get_unstructured());
    // No schema is passed, so this view takes the current layout over a copy of an object that
    // does hold the field. The none therefore comes from the layout and not from missing data.
    EXPECT_EQ(a.get(current), a.none);
    Unstructured fresh;
    // The claim condition types row asserts success inside its setter, so an ignored write must
    // not report an error either.
    a.set(fresh);
    // An empty object means that not even a bare spec or status was created on the way.
    EXPECT_EQ(json_of(fresh.get_unstructured().value()), "{}");
  }
}

TEST(Composite, NullsAndWrongKindsReadAsTheyShould) {
  // The fields are unreadable in different ways: a null, a text where a record belongs, a number
  // as a name, and a list with one bad entry. The revision selector is left out to stand for a
  // value that is simply absent.
  Unstructured u(object_of(R"({"spec":{"velmora":{
      "compositionSelector": null, "compositionRef": "text", "compositionUpdatePolicy": null,
      "compositionRevisionRef": {"name": 3}, "resourceRefs": [{"name": "a"}, 7]}}})"));
  // A present null decodes to an empty record; a null text is no text.
  EXPECT_EQ(json_of(u.get_composition_selector()), "{}");
  EXPECT_EQ(json_of(u.get_composition_update_policy()), "none");
  EXPECT_EQ(json_of(u.get_composition_reference()), "none");
  EXPECT_EQ(json_of(u.get_composition_revision_reference()), "none");
  EXPECT_EQ(json_of(u.get_composition_revision_selector()), "none");
  // The entry named a is fine by itself, but the 7 after it makes the whole list unreadable.
  EXPECT_TRUE(u.get_resource_references().empty());

  // Setting none stores null; a write that fails changes nothing.
  u.set_composition_reference(std::nullopt);
  EXPECT_EQ(at(u, "spec.velmora.compositionRef"), "null");
  // With a text at spec there is nowhere to put a member. The setter returns nothing, so the
  // unchanged object is the only sign that the write failed.
  Unstructured text(object_of(R"({"spec":"text"})"));
  text.set_composition_selector(kube::LabelSelector{});
  EXPECT_EQ(json_of(text.get_unstructured().value()), R"({"spec":"text"})");
}

TEST(Composite, ResourceReferencesDropEmptyEntries) {
  Unstructured u;
  EXPECT_TRUE(u.get_resource_references().empty());
  // A reference counts as empty only when none of its members is set, so the one with just a uid
  // stays. Of the four given, a and u are stored, in that order.
  u.set_resource_references({ObjectReference{}, ObjectReference{.name = "a"}, ObjectReference{},
                             ObjectReference{.uid = "u"}});
  EXPECT_EQ(at(u, "spec.velmora.resourceRefs"), R"([{"name":"a"},{"uid":"u"}])");
  // The two entries from before are gone as well: the setter replaces the list and does not merge
  // into it.
  u.set_resource_references({ObjectReference{}});
  EXPECT_EQ(at(u, "spec.velmora.resourceRefs"), "[]");
}

TEST(Composite, ClaimConditionTypesAreMergedAndGuarded) {
  struct Case {
    std::string_view name;
    std::string_view stored;  // status.claimConditionTypes before, or empty
    std::vector<ConditionType> given;
    std::string_view want;  // afterwards
    // Empty when the call has to succeed.
    std::string_view error = "";
  };
  // In the failing row Custom comes before Synced, so a setter that stored types one by one would
  // leave Custom behind and be caught. The last row expects "absent", as a refused call must not
  // create the list either.
  const Case cases[] = {
      {"appends after the stored ones", R"(["A"])", {"B", "C"}, R"(["A","B","C"])"},
      {"skips repeats", R"(["A"])", {"B", "A", "B"}, R"(["A","B"])"},
      {"creates the list", "", {"X"}, R"(["X"])"},
      {"a system type fails and writes nothing",
       R"(["A"])",
       {"Custom", "Synced"},
       R"(["A"])",
       "cannot set system condition Synced as a claim condition"},
      {"every system type is refused",
       "",
       {"UpToDate"},
       "absent",
       "cannot set system condition UpToDate as a claim condition"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With nothing stored the object has no status at all, so a successful call must create the
    // parent too. The legacy layout is needed because the current one would accept the call and
    // write nothing.
    Unstructured u(c.stored.empty() ? kube::Unstructured()
                                    : object_of(R"({"status":{"claimConditionTypes":)" +
                                                std::string(c.stored) + "}}"),
                   Schema::kLegacy);
    auto r = u.set_claim_condition_types(c.given);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.error);
    }
    EXPECT_EQ(at(u, "status.claimConditionTypes"), c.want);
  }
  Unstructured current;
  // The legacy layout refuses this type, as the table shows; here it passes because the layout is
  // looked at first.
  const ConditionType synced[] = {"Synced"};
  EXPECT_TRUE(current.set_claim_condition_types(synced).has_value());
  EXPECT_EQ(json_of(current.get_unstructured().value()), "{}");
}

TEST(Composite, ConditionsMergeUnderStatus) {
  // The expectations are the same for both layouts, since the path of the conditions does not
  // depend on the schema.
  for (Schema schema : {Schema::kCurrent, Schema::kLegacy}) {
    SCOPED_TRACE(static_cast<int>(schema));
    Unstructured u(kube::Unstructured(), schema);
    EXPECT_EQ(u.get_condition("Ready").status, "");  // no status: the empty condition
    EXPECT_TRUE(u.get_conditions().empty());

    // 1700000000 seconds after the epoch is 2023-11-14T22:13:20Z, the time expected in the JSON
    // below. The second time only has to differ from it.
    const kube::Time then(std::chrono::sys_seconds(std::chrono::seconds(1700000000)));
    const kube::Time later(std::chrono::sys_seconds(std::chrono::seconds(1800000000)));
    u.set_conditions({Condition{
        .type = "Ready", .status = "True", .last_transition_time = then, .reason = "Available"}});
    EXPECT_EQ(at(u, "status.conditions"),
              R"([{"type":"Ready","status":"True","lastTransitionTime":"2023-11-14T22:13:20Z",)"
              R"("reason":"Available"}])");
    // The list exists now but has no such entry, so the answer carries the type that was asked for
    // and the status "Unknown".
    EXPECT_EQ(u.get_condition("Synced").status, "Unknown");
    EXPECT_EQ(u.get_condition("Synced").type, "Synced");

    // An equal condition keeps the stored time; an unequal one replaces it.
    u.set_conditions(
        {Condition{.type = "Ready",
                   .status = "True",
                   .last_transition_time = later,
                   .reason = "Available"},
         Condition{.type = "Synced", .status = "False", .last_transition_time = later}});
    // The stored Ready has the same status and reason, so the new time alone does not count as a
    // change and the first one stays. Synced was not stored before and is added, which makes two.
    EXPECT_EQ(u.get_condition("Ready").last_transition_time, then);
    ASSERT_EQ(u.get_conditions().size(), 2u);
    u.set_conditions(
        {Condition{.type = "Ready", .status = "False", .last_transition_time = later}});
    // The status went from True to False, so the condition differs from the stored one and brings
    // its own time along.
    EXPECT_EQ(u.get_condition("Ready").last_transition_time, later);
    // The replacement happens in place: Ready is still ahead of Synced, which was not passed this
    // time and stays stored.
    EXPECT_EQ(u.get_conditions()[0].type, "Ready");
  }
  // A text where the list belongs reads like no list at all: the condition is wholly empty,
  // without even the type that was asked for.
  Unstructured bad(object_of(R"({"status":{"conditions":"none"}})"));
  EXPECT_EQ(bad.get_condition("Ready").type, "");
  EXPECT_TRUE(bad.get_conditions().empty());
}

TEST(Composite, GenerationAndReconcileTime) {
  // The keep member must still be there at the end, which shows that the setters add to an
  // existing status and do not replace it.
  Unstructured u(object_of(R"({"status":{"keep":1}})"));
  EXPECT_EQ(u.get_observed_generation(), 0);
  EXPECT_EQ(u.get_last_handled_reconcile_at(), "");
  u.set_observed_generation(42);
  u.set_last_handled_reconcile_at("now");
  EXPECT_EQ(at(u, "status"),
            R"({"keep":1,"observedGeneration":42,"lastHandledReconcileAt":"now"})");
  EXPECT_EQ(u.get_observed_generation(), 42);
  EXPECT_EQ(u.get_last_handled_reconcile_at(), "now");
  // The kinds are swapped, a text for the number and a number for the text, and both getters fall
  // back to what they give for an absent value.
  Unstructured bad(
      object_of(R"({"status":{"observedGeneration":"x","lastHandledReconcileAt":5}})"));
  EXPECT_EQ(bad.get_observed_generation(), 0);
  EXPECT_EQ(bad.get_last_handled_reconcile_at(), "");
}

TEST(Composite, ReferenceToItself) {
  Unstructured namespaced(object_of(
      R"({"apiVersion":"acme.io/v1","kind":"XBucket","metadata":{"name":"b","namespace":"ns"}})"));
  EXPECT_EQ(kube::encode_json(namespaced.get_reference()).value(),
            R"({"apiVersion":"acme.io/v1","kind":"XBucket","name":"b","namespace":"ns"})");
  // The kind is a number here and so reads as an empty text. An empty kind is still encoded in the
  // reference, while the missing namespace is left out.
  Unstructured cluster(
      object_of(R"({"apiVersion":"acme.io/v1","kind":7,"metadata":{"name":"b"}})"));
  EXPECT_EQ(kube::encode_json(cluster.get_reference()).value(),
            R"({"apiVersion":"acme.io/v1","kind":"","name":"b"})");
}

TEST(Composite, CopiesAreDeepAndKeepTheLayout) {
  Unstructured legacy(object_of(R"({"spec":{"compositionRef":{"name":"a"}}})"), Schema::kLegacy);
  Unstructured copy = legacy;
  EXPECT_EQ(copy.schema(), Schema::kLegacy);
  // Storing b through the copy must leave a in the original, which would not hold if the two
  // shared one object.
  copy.set_composition_reference(ObjectReference{.name = "b"});
  EXPECT_EQ(legacy.get_composition_reference()->name, "a");
  EXPECT_EQ(copy.get_composition_reference()->name, "b");
  // This view starts in the current layout, so finding a at spec.compositionRef afterwards proves
  // that assignment brings the schema along with the object.
  Unstructured target;
  target = legacy;
  EXPECT_EQ(target.schema(), Schema::kLegacy);
  EXPECT_EQ(target.get_composition_reference()->name, "a");
  // Decoding a new object into the view leaves the layout as it was.
  legacy.get_unstructured() = object_of(R"({"spec":{"compositionRef":{"name":"c"}}})");
  // The assignment went through the reference to the held object, and the schema is kept beside
  // that object, so c is still looked up at the legacy path.
  EXPECT_EQ(legacy.schema(), Schema::kLegacy);
  EXPECT_EQ(legacy.get_composition_reference()->name, "c");
}

}  // namespace
}  // namespace velmora::resource::unstructured::composite
