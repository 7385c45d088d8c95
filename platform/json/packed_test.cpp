/*
 * Packs values, unpacks them and compares the result with the original through Value's own
 * equality. The first test runs a table of small and awkward values, the second a value nested far
 * deeper than parse() accepts, and the third compares the packed size with the length of the
 * encoded JSON text. Values come from literals, from hand-built containers or from parse().
 */
#include "platform/json/packed.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "platform/json/encode.h"
#include "platform/json/parse.h"

namespace velmora::json {
namespace {

TEST(Packed, UnpacksToAnEqualValue) {
  // Built with append() because parse() would merge the two "k" members into one.
  Object duplicates;
  duplicates.append("k", 1);
  duplicates.append("k", 2);
  std::string long_text(300, 'x');
  // A zero byte inside the text: packing that stopped at the first NUL would keep only 7 of the
  // 300 bytes.
  long_text[7] = '\0';
  Array many;
  for (int i = 0; i < 100; ++i) many.push_back(i * 1000);
  struct Case {
    const char* name;
    Value value;
  };
  const Case cases[] = {
      {"null", Value()},
      {"booleans", Array{true, false}},
      {"small and extreme integers",
       Array{0, 1, -1, 15, -16, 30, 31, -31, -32, 1000000,
             Value(static_cast<long long>(std::numeric_limits<std::int64_t>::max())),
             Value(static_cast<long long>(std::numeric_limits<std::int64_t>::min()))}},
      {"doubles", Array{0.0, -0.0, 1.5, 1e300, std::numeric_limits<double>::denorm_min()}},
      {"integer and double of one number stay apart", Array{1, 1.0}},
      {"texts", Array{"", "a", std::string(30, 'y'), std::string(31, 'y'), long_text, "\xc3\xa9"}},
      {"empty containers", Object{{"a", Array{}}, {"o", Object{}}}},
      {"key order", Object{{"z", 1}, {"a", 2}, {"m", Object{{"y", 1}, {"b", 2}}}}},
      {"duplicate keys", Value(std::move(duplicates))},
      {"a long array", Value(std::move(many))},
      {"a manifest", *parse(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"a",)"
                            R"("labels":{"x":"y"}},"data":{"k":"v","n":null},"list":[1,2.5,[]]})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Packed packed(c.value);
    EXPECT_EQ(packed.unpack(), c.value);
    // Unpacking leaves the packed bytes as they were.
    EXPECT_EQ(packed.unpack(), c.value);
  }
  // In C++ 0.0 == -0.0 holds, so a comparison of doubles cannot show a lost sign; signbit can.
  EXPECT_TRUE(std::signbit(Packed(Value(-0.0)).unpack().as_double()));
  EXPECT_EQ(Packed().unpack(), Value());
}

TEST(Packed, DeepValuesPackWithoutDeepRecursion) {
  // Objects in arrays in objects, 200000 levels, the leaf a text.
  Value v("leaf");
  // Each pass wraps v in one object and one array, so 100000 passes give the 200000 levels.
  for (int i = 0; i < 100000; ++i) {
    Object inner;
    inner.append("k", std::move(v));
    Array outer;
    outer.push_back(Value(std::move(inner)));
    v = Value(std::move(outer));
  }
  EXPECT_EQ(Packed(v).unpack(), v);
}

TEST(Packed, IsSmallerThanCompactJson) {
  auto manifest = parse(
      R"({"apiVersion":"bench.example.org/v1","kind":"Thing1","metadata":{"name":"thing-1",)"
      R"("namespace":"default","labels":{"app":"bench","tier":"web"}},"spec":{"name":"web-1",)"
      R"("replicas":3,"mode":"fast","ports":[{"port":8080,"protocol":"TCP"},{"port":9090}],)"
      R"("tags":["a","b","c"]}})");
  // Stops the test here on failure, since the lines below dereference the result.
  ASSERT_TRUE(manifest.has_value());
  const auto text = encode(*manifest);
  ASSERT_TRUE(text.has_value());
  // Smaller than even the compact JSON text.
  EXPECT_LT(Packed(*manifest).size(), text->size());
}

}  // namespace
}  // namespace velmora::json
