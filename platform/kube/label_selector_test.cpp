/*
 * Decodes selectors from JSON and encodes them again, comparing exact text, so both directions run
 * over the same field lists; one malformed input checks the decoding error.
 */
#include "platform/kube/label_selector.h"

#include <gtest/gtest.h>

#include "platform/kube/codec.h"

namespace velmora::kube {
namespace {

// An empty selector is an empty object; an expression always has its key and
// operator and only non-empty values.
TEST(LabelSelector, WritesKubernetesForm) {
  struct Case {
    const char* name;
    std::string_view in, want;
  };
  // Output order does not follow the input: in "both", matchLabels moves ahead of
  // matchExpressions, and the label a ahead of z. In the last case the missing key is written as
  // an empty string, while the empty values list is dropped.
  const Case cases[] = {
      {"empty", "{}", "{}"},
      {"empty labels and expressions", R"({"matchLabels":{},"matchExpressions":[]})", "{}"},
      {"both",
       R"({"matchExpressions":[{"key":"tier","operator":"In","values":["a","b"]}],)"
       R"("matchLabels":{"z":"1","a":"2"}})",
       R"({"matchLabels":{"a":"2","z":"1"},)"
       R"("matchExpressions":[{"key":"tier","operator":"In","values":["a","b"]}]})"},
      {"exists has no values", R"({"matchExpressions":[{"operator":"Exists","values":[]}]})",
       R"({"matchExpressions":[{"key":"","operator":"Exists"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = decode_json<LabelSelector>(c.in);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    EXPECT_EQ(*encode_json(*s), c.want);
  }
  // The path in the message carries no list index: values in element 0 reads
  // matchExpressions.values.
  auto bad = decode_json<LabelSelector>(R"({"matchExpressions":[{"values":"x"}]})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(),
            "json: cannot unmarshal string into Go struct field "
            "LabelSelectorRequirement.matchExpressions.values of type []string");
}

}  // namespace
}  // namespace velmora::kube
