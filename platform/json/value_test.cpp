/*
 * Checks the value model at depths far beyond the 200 levels handled by recursion, and its
 * structural rules on small values. A helper wraps a leaf level by level for the deep cases, and
 * the tables of cases name each row through SCOPED_TRACE, so that a failure tells which one broke.
 */
#include "platform/json/value.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::json {
namespace {

// A value nested `depth` levels, alternating arrays and objects, built without
// recursion.
Value nested(int depth, Value leaf) {
  Value v = std::move(leaf);
  for (int i = 0; i < depth; ++i) {
    if (i % 2) {
      Array a;
      // Moving keeps the cost of a step the same at any depth; a copy would walk all the levels
      // built so far.
      a.push_back(std::move(v));
      v = Value(std::move(a));
    } else {
      Object o;
      o.append("k", std::move(v));
      v = Value(std::move(o));
    }
  }
  return v;
}

TEST(Value, DeepValuesCopyCompareAndDestroyWithoutDeepRecursion) {
  const Value a = nested(200000, Value(1));
  Value b = a;  // copy
  EXPECT_TRUE(a == b);
  // Differs from a only in the innermost leaf, so the comparison has to go through all 200000
  // levels.
  const Value c = nested(200000, Value(2));
  EXPECT_FALSE(a == c);
  b = c;  // copy assignment over a deep value
  EXPECT_TRUE(b == c);
}

TEST(Value, NestingCountsTheDeepestBranch) {
  struct Case {
    const char* name;
    Value v;
    std::size_t want;
  };
  // In the row of 4, the levels are the outer object, the array under b, the object inside it and
  // the array under c.
  const Case cases[] = {
      {"scalar", Value("s"), 0},
      {"empty array", Value(Array{}), 1},
      {"flat object", Value(Object{{"a", 1}, {"b", "x"}}), 1},
      {"deepest branch last",
       Value(Object{{"a", 1}, {"b", Array{Array{}, Object{{"c", Array{}}}}}}), 4},
      {"deep", nested(200000, Value(1)), 200000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nesting(c.v), c.want);
  }
}

TEST(Value, CopiesAreDeepAndComparisonStructural) {
  Value a(Object{{"x", Array{1, 2.5, "s", nullptr, true}}, {"y", Object{}}});
  Value b = a;
  EXPECT_EQ(a, b);
  // Growing b's array must leave a's at its five elements.
  b.as_object()["x"].as_array().push_back(3);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.as_object().find("x")->as_array().size(), 5u);
  EXPECT_NE(Value(1), Value(1.0));  // the kinds differ
  EXPECT_NE(Value(Object{{"a", 1}, {"b", 2}}), Value(Object{{"b", 2}, {"a", 1}}));
}

// Every road of the check: keys in rising order, a few keys compared pairwise,
// a small table of hashes, and a sort for objects of many members.
TEST(Object, RepeatsKeysFindsAKeyGivenTwice) {
  const auto object_of = [](int n, bool descending, bool repeat) {
    Object o;
    // Counting down breaks the rising order and still ends at k1, so the extra k1 is a repeat. 10
    // members go to the pairwise check, 40 to the hash table and 600 to the sort.
    for (int i = 0; i < n; ++i) o.append("k" + std::to_string(descending ? n - i : i), i);
    if (repeat) o.append("k1", 0);
    return o;
  };
  struct Case {
    const char* name;
    Object object;
    bool repeats;
  };
  const Case cases[] = {
      {"empty", Object{}, false},
      {"rising", Object{{"a", 1}, {"b", 2}, {"c", 3}}, false},
      {"rising, then one again", Object{{"a", 1}, {"b", 2}, {"a", 3}}, true},
      {"unordered", Object{{"b", 1}, {"a", 2}, {"c", 3}}, false},
      {"few, one twice", object_of(10, true, true), true},
      {"few, none twice", object_of(10, true, false), false},
      {"some, one twice", object_of(40, true, true), true},
      {"some, none twice", object_of(40, true, false), false},
      {"many, one twice", object_of(600, true, true), true},
      {"many, none twice", object_of(600, true, false), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(repeats_keys(c.object), c.repeats);
  }
}

}  // namespace
}  // namespace velmora::json
