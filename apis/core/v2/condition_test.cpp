/*
 * Checks the rules for comparing, looking up, merging and encoding conditions, mostly as tables of
 * named cases. The helper cond builds the conditions, with fixed times from at, so that a case can
 * show whether a stored time was kept or replaced. Two kinds of equality are in play: the
 * conditions' own equal, which is under test and ignores the time, and kube::equal, which the
 * tests use to compare results with the time included.
 */
#include "apis/core/v2/condition.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/kube/codec.h"

namespace velmora::apis::core::v2 {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

// Counts hours from midnight UTC on 1 January 2024, so at(0) is a real time and not the unset one.
kube::Time at(int hour) {
  return kube::Time(std::chrono::sys_seconds(sys_days(std::chrono::year{2024} / 1 / 1) +
                                             std::chrono::hours(hour)));
}

// The hour is optional because 0 is a valid hour: left out, the transition time stays unset, while
// 0 gives midnight.
Condition cond(std::string type, std::string status, std::string reason = "", std::string message = "",
               std::int64_t generation = 0, std::optional<int> hour = std::nullopt) {
  Condition c;
  c.type = std::move(type);
  c.status = std::move(status);
  c.reason = std::move(reason);
  c.message = std::move(message);
  c.observed_generation = generation;
  if (hour) c.last_transition_time = at(*hour);
  return c;
}

// Each case changes one thing against an otherwise equal pair, so a failure points to the field
// that was compared wrongly. The generation cases cover 0 against 3, 3 against 3 and 2 against 3;
// only the last pair is unequal.
TEST(Condition, EqualityIgnoresTimeAndAnUnrecordedGeneration) {
  struct Case {
    const char* name;
    Condition a, b;
    bool want;
  };
  const Case cases[] = {
      {"same", cond("Ready", "True", "Available"), cond("Ready", "True", "Available"), true},
      {"times differ", cond("Ready", "True", "A", "", 0, 1), cond("Ready", "True", "A", "", 0, 2),
       true},
      {"type", cond("Ready", "True"), cond("Synced", "True"), false},
      {"status", cond("Ready", "True"), cond("Ready", "False"), false},
      {"reason", cond("Ready", "True", "A"), cond("Ready", "True", "B"), false},
      {"message", cond("Ready", "True", "A", "x"), cond("Ready", "True", "A", "y"), false},
      {"case of a text counts", cond("Ready", "True"), cond("Ready", "true"), false},
      {"one generation unrecorded", cond("Ready", "True", "", "", 0),
       cond("Ready", "True", "", "", 3), true},
      {"both generations recorded, equal", cond("Ready", "True", "", "", 3),
       cond("Ready", "True", "", "", 3), true},
      {"both generations recorded, different", cond("Ready", "True", "", "", 2),
       cond("Ready", "True", "", "", 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both directions are checked, since the rule for an unrecorded generation must hold whichever
    // side has the 0.
    EXPECT_EQ(c.a.equal(c.b), c.want);
    EXPECT_EQ(c.b.equal(c.a), c.want);
  }
}

// Each copy changes one field and carries over the others: m keeps generation 1 and the time, g
// keeps the message "old".
TEST(Condition, WithCopiesLeaveTheSourceUnchanged) {
  const Condition c = cond("Ready", "True", "A", "old", 1, 3);
  const Condition m = c.with_message("new");
  const Condition g = c.with_observed_generation(7);
  EXPECT_EQ(c.message, "old");
  EXPECT_EQ(c.observed_generation, 1);
  EXPECT_EQ(m.message, "new");
  EXPECT_EQ(m.observed_generation, 1);
  EXPECT_EQ(m.last_transition_time, c.last_transition_time);
  EXPECT_EQ(g.observed_generation, 7);
  EXPECT_EQ(g.message, "old");
}

TEST(ConditionedStatus, GetCondition) {
  // A list that was never set and one that is set but empty are different states of kube::List,
  // and a lookup must give the same fallback for both.
  ConditionedStatus absent;
  ConditionedStatus empty{kube::List<Condition>::empty_list()};
  for (const ConditionedStatus* s : {&absent, &empty}) {
    const Condition got = s->get_condition("Ready");
    EXPECT_EQ(got.type, "Ready");
    EXPECT_EQ(got.status, "Unknown");
    EXPECT_TRUE(got.last_transition_time.is_zero());
    EXPECT_EQ(got.reason, "");
    EXPECT_EQ(got.message, "");
    EXPECT_EQ(got.observed_generation, 0);
  }
  // Ready is stored twice, with different reasons, to show that the first entry wins.
  ConditionedStatus two{{cond("Ready", "True", "first"), cond("Synced", "True"),
                         cond("Ready", "False", "second")}};
  EXPECT_EQ(two.get_condition("Ready").reason, "first");
  EXPECT_EQ(two.get_condition("Synced").status, "True");
}

// Runs each merge on a fresh status and compares the whole resulting list, so order, duplicates
// and kept times are all checked.
TEST(ConditionedStatus, SetConditions) {
  struct Case {
    const char* name;
    std::vector<Condition> stored;
    std::vector<Condition> given;
    std::vector<Condition> want;  // compared field by field, time included
  };
  // Stored conditions mostly have hour 1 and given ones hour 5, so the hour in the result tells
  // which of the two survived. In the case of a new type given twice, the first is appended with
  // hour 1 and the second then replaces it with hour 2, leaving one entry.
  const Case cases[] = {
      {"appends a new type", {cond("Synced", "True")}, {cond("Ready", "True", "", "", 0, 1)},
       {cond("Synced", "True"), cond("Ready", "True", "", "", 0, 1)}},
      {"an equal condition keeps the stored one and its earlier time",
       {cond("Ready", "True", "A", "", 0, 1)},
       {cond("Ready", "True", "A", "", 0, 5)},
       {cond("Ready", "True", "A", "", 0, 1)}},
      {"a different message replaces the entry, time included",
       {cond("Ready", "True", "A", "x", 0, 1)},
       {cond("Ready", "True", "A", "y", 0, 5)},
       {cond("Ready", "True", "A", "y", 0, 5)}},
      {"stored generation 0 against 3: kept",
       {cond("Ready", "True", "A", "", 0, 1)},
       {cond("Ready", "True", "A", "", 3, 5)},
       {cond("Ready", "True", "A", "", 0, 1)}},
      {"stored generation 2 against 3: replaced",
       {cond("Ready", "True", "A", "", 2, 1)},
       {cond("Ready", "True", "A", "", 3, 5)},
       {cond("Ready", "True", "A", "", 3, 5)}},
      {"every entry of the type is overwritten, nothing appended",
       {cond("Ready", "False", "a"), cond("Synced", "True"), cond("Ready", "Unknown", "b")},
       {cond("Ready", "True", "c", "", 0, 2)},
       {cond("Ready", "True", "c", "", 0, 2), cond("Synced", "True"),
        cond("Ready", "True", "c", "", 0, 2)}},
      {"two conditions of a new type: appended, then replaced",
       {},
       {cond("Ready", "False", "a", "", 0, 1), cond("Ready", "True", "b", "", 0, 2)},
       {cond("Ready", "True", "b", "", 0, 2)}},
      {"order of existing entries kept, new types in argument order",
       {cond("B", "True"), cond("A", "True")},
       {cond("D", "True"), cond("A", "False"), cond("C", "True")},
       {cond("B", "True"), cond("A", "False"), cond("D", "True"), cond("C", "True")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConditionedStatus s;
    // Fills the list directly. Going through set_conditions would merge the duplicate Ready
    // entries that one case needs, leaving two entries instead of three.
    for (const Condition& x : c.stored) s.conditions.push_back(x);
    s.set_conditions(c.given);
    // Equal sizes are required before the loop, which indexes both lists by the same i.
    ASSERT_EQ(s.conditions.size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      SCOPED_TRACE(i);
      // Condition::equal would not do here: it ignores the time, so a wrongly replaced entry with
      // hour 5 would pass for the kept one with hour 1.
      EXPECT_TRUE(kube::equal(s.conditions[i], c.want[i]))
          << *kube::encode_json(s.conditions[i]) << " want " << *kube::encode_json(c.want[i]);
    }
  }
}

// Covers the member comparison and the free function that also takes null. An absent list equals
// an empty one, since both have length 0, but an absent status does not equal a present, empty
// one.
TEST(ConditionedStatus, Equal) {
  const ConditionedStatus ready_synced{{cond("Ready", "True"), cond("Synced", "True")}};
  const ConditionedStatus synced_ready{{cond("Synced", "True"), cond("Ready", "True")}};
  const ConditionedStatus ready{{cond("Ready", "True")}};
  // Has the same length and types as ready_synced, so only the pairwise comparison can find the
  // difference in status.
  const ConditionedStatus other_ready{{cond("Ready", "False"), cond("Synced", "True")}};
  const ConditionedStatus absent_list;
  const ConditionedStatus empty_list{kube::List<Condition>::empty_list()};
  struct Case {
    const char* name;
    const ConditionedStatus* a;
    const ConditionedStatus* b;
    bool want;
  };
  const Case cases[] = {
      {"same contents in another order", &ready_synced, &synced_ready, true},
      {"lengths 2 and 1", &ready_synced, &ready, false},
      {"one condition differs", &ready_synced, &other_ready, false},
      {"empty and absent lists", &empty_list, &absent_list, true},
      {"absent status and empty status", nullptr, &empty_list, false},
      {"two absent statuses", nullptr, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(equal(c.a, c.b), c.want);
    // The swapped call also puts the null on the other side.
    EXPECT_EQ(equal(c.b, c.a), c.want);
  }
  // Comparing does not reorder either list.
  EXPECT_EQ(synced_ready.conditions[0].type, "Synced");
}

// The first condition has no time, message or generation: the time is still written, as null,
// while the other two are left out. The second has them all, and its hour 0 becomes midnight in
// the text.
TEST(Condition, JsonForm) {
  ConditionedStatus s{{cond("Ready", "True", "Available"), cond("Synced", "False", "Err", "boom", 4, 0)}};
  EXPECT_EQ(*kube::encode_json(s),
            R"({"conditions":[{"type":"Ready","status":"True","lastTransitionTime":null,"reason":"Available"},)"
            R"({"type":"Synced","status":"False","lastTransitionTime":"2024-01-01T00:00:00Z",)"
            R"("reason":"Err","message":"boom","observedGeneration":4}]})");
  // Without conditions the key itself is left out, so the object is empty.
  EXPECT_EQ(*kube::encode_json(ConditionedStatus{}), "{}");
  auto back = kube::decode_json<ConditionedStatus>(*kube::encode_json(s));
  ASSERT_TRUE(back.has_value());
  // Compares every field, including the null time, after a trip through the text.
  EXPECT_TRUE(kube::equal(*back, s));
  // A number where a string belongs must fail the decoding, and the error names the record and the
  // path to the field.
  auto bad = kube::decode_json<ConditionedStatus>(R"({"conditions":[{"type":1}]})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(),
            "json: cannot unmarshal number into Go struct field Condition.conditions.type of type "
            "string");
}

// Matching is exact: a lower-case first letter or a trailing space is enough to make a name no
// system type.
TEST(Condition, SystemTypes) {
  for (std::string_view t : {"Ready", "Synced", "Healthy", "UpToDate"}) {
    EXPECT_TRUE(is_system_condition_type(t)) << t;
  }
  for (std::string_view t : {"ready", "Succeeded", "", "Ready "}) {
    EXPECT_FALSE(is_system_condition_type(t)) << t;
  }
}

}  // namespace
}  // namespace velmora::apis::core::v2
