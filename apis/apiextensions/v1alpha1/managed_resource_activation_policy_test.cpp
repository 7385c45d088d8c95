#include "apis/apiextensions/v1alpha1/managed_resource_activation_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/kube/codec.h"
#include "platform/kube/round_trip_for_test.h"

namespace velmora::apis::apiextensions::v1alpha1 {
namespace {


TEST(ActivationPolicy, Match) {
  struct Case {
    std::string_view pattern, name;
    bool want;
  };
  // "\\" in these texts is one backslash; "\xff" one byte that begins no
  // UTF-8 sequence; "\u00e9" the two bytes of é.
  const Case cases[] = {
      // A star is any run of bytes but the separator.
      {"*", "", true},
      {"*", "buckets.s3.aws.example.org", true},
      {"*", "a/b", true},
      {"*", "a\\b", false},
      {"**", "abc", true},
      {"*.aws.example.org", "buckets.s3.aws.example.org", true},
      {"*.aws.example.org", ".aws.example.org", true},
      {"*.aws.example.org", "aws.example.org", false},
      {"*.aws.example.org", "buckets.aws.example.org.x", false},
      {"*.aws.example.org", "a\\b.aws.example.org", false},
      {"buckets.*", "buckets.s3/v1", true},
      {"*s3*", "buckets.s3.aws", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"a*c", "abcbc", true},
      // A chunk is taken at its leftmost fit: later chunks are not retried.
      {"*a*a", "aXaYa", true},
      // Matching is case-sensitive and covers the whole name.
      {"Buckets", "buckets", false},
      {"bucket", "buckets", false},
      {"buckets", "bucket", false},
      {"", "", true},
      {"", "a", false},
      // A backslash is an ordinary byte of the pattern and quotes nothing.
      {"a\\", "a\\", true},
      {"a\\", "a", false},
      {"a\\", "a\\b", false},
      {"a\\*", "a*", false},
      {"a\\*", "a\\bcd", true},
      {"a\\*", "a\\b\\c", false},
      {"a\\?", "a\\x", true},
      {"a]-^b", "a]-^b", true},
      // A question mark is one decoded character other than the separator.
      {"?", "x", true},
      {"?", "\u00e9", true},
      {"??", "\u00e9", false},
      {"?", "", false},
      {"?", "ab", false},
      {"?", "\\", false},
      {"?", "/", true},
      {"?", "\xff", true},
      {"??", "\xe2\x82", true},  // a cut sequence: two characters of one byte each
      {"?", "\xe2\x82", false},
      {"?", "\xed\xa0\x80", false},  // a surrogate: three bytes, three characters
      {"???", "\xed\xa0\x80", true},
      {"a?c", "a\u20acc", true},
      // Classes: items, ranges and negation, over decoded characters.
      {"[a-c]", "b", true},
      {"[a-c]", "d", false},
      {"[^a-c]", "d", true},
      {"[^a-c]", "b", false},
      {"[abc]", "c", true},
      {"[a-cx-z]", "y", true},
      {"[\\]", "\\", true},
      {"[^a]", "\\", true},
      {"[\u00e9]", "\u00e9", true},
      {"[\u00e0-\u00ff]", "\u00e9", true},
      {"[^\u00e9]", "e", true},
      {"[\xef\xbf\xbd]", "\xff", true},  // an undecodable byte is U+FFFD
      {"[^a]", "\xff", true},
      {"[*?]", "?", true},
      {"[*?]", "x", false},
      {"[a]", "", false},
      {"x[a]y", "xay", true},
      {"[a][b]", "ab", true},
      {"[^]a]", "b", false},  // "[^]" is an empty class
      // The Part's example: the class takes the `a`, and the second star may
      // not skip the separator, so the class is never tried at the backslash.
      {"*[a\\]*c", "a\\c", false},
      {"*[a\\]*c", "\\c", true},
      {"*[a\\]*c", "xa\\c", false},
      {"*[a\\]*c", "xac", true},
      // Malformed patterns match nothing, not even their own text.
      {"[]", "[]", false},
      {"[]", "]", false},
      {"[^]", "[^]", false},
      {"[^]", "x", false},
      {"[-a]", "-", false},
      {"[-a]", "a", false},
      {"[a-]", "a", false},
      {"[a-]", "[a-]", false},
      {"[a--]", "a", false},
      {"[a-]]", "a", false},
      {"[", "[", false},
      {"[a", "a", false},
      {"[a", "[a", false},
      {"[a-c", "b", false},
      {"[a*", "a", false},
      {"[\xff]", "\xff", false},
      {"[a-\xff]", "b", false},
      {"*[", "abc", false},
      {"a*[", "abc", false},
      {"b[", "a", false},  // found although the name already failed
      {"[a]x[", "a", false},
      {"*x[", "ax", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "pattern \"" << c.pattern << "\" name \"" << c.name << "\"");
    EXPECT_EQ(match(c.pattern, c.name), c.want);
  }
}

TEST(ManagedResourceActivationPolicy, ActivatesWhenAnyPatternMatches) {
  struct Case {
    const char* name;
    kube::List<ActivationPolicy> patterns;
    std::string_view mrd;
    bool want;
  };
  const Case cases[] = {
      {"absent list", {}, "buckets.s3.aws.example.org", false},
      {"empty list", kube::List<ActivationPolicy>::empty_list(), "a", false},
      {"a malformed pattern, then a star", {"[", "*"}, "buckets.s3.aws.example.org", true},
      {"a malformed pattern, then a star, over a backslash", {"[", "*"}, "a\\b", false},
      {"second pattern",
       {"*.gcp.example.org", "*.aws.example.org"},
       "vpcs.ec2.aws.example.org",
       true},
      {"none", {"*.gcp.example.org", "buckets.*"}, "vpcs.ec2.aws.example.org", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagedResourceActivationPolicy p;
    p.spec.activations = c.patterns;
    EXPECT_EQ(p.activates(c.mrd), c.want);
  }
}

TEST(ManagedResourceActivationPolicyStatus, AppendActivatedKeepsTheListSorted) {
  struct Case {
    const char* name;
    kube::List<std::string> start;
    std::vector<std::string> appended;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"from absent, duplicates kept", {}, {"b", "a", "b"}, {"a", "b", "b"}},
      {"from empty", kube::List<std::string>::empty_list(), {"x"}, {"x"}},
      {"byte order: capitals first, prefix first, non-ASCII last",
       {},
       {"ab", "\u00e9", "a", "B", "z"},
       {"B", "a", "ab", "z", "\u00e9"}},
      {"an unsorted list read from a document is sorted by the next append",
       {"c", "a"},
       {"b"},
       {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagedResourceActivationPolicyStatus s;
    s.activated = c.start;
    for (const std::string& name : c.appended) s.append_activated(name);
    EXPECT_EQ(s.activated.items(), c.want);
  }

  // An unsorted list stays as read until something is appended.
  ManagedResourceActivationPolicyStatus s;
  s.activated = {"c", "a"};
  EXPECT_EQ(s.activated.items(), (std::vector<std::string>{"c", "a"}));

  s.clear_activated();
  EXPECT_FALSE(s.activated.has_value());
  EXPECT_EQ(*kube::encode_json(s), "{}");
  s.append_activated("one");
  EXPECT_EQ(*kube::encode_json(s), R"({"activated":["one"]})");
}

TEST(ManagedResourceActivationPolicyStatus, EqualComparesConditionsOnly) {
  ManagedResourceActivationPolicyStatus a, b;
  a.conditioned_status.set_conditions({{.type = "Ready", .status = "True"}});
  b.conditioned_status.set_conditions({{.type = "Ready", .status = "True"}});
  a.append_activated("x");
  EXPECT_TRUE(a.conditioned_status.equal(b.conditioned_status));
  b.conditioned_status.set_conditions({{.type = "Ready", .status = "False"}});
  EXPECT_FALSE(a.conditioned_status.equal(b.conditioned_status));
}

constexpr std::string_view kPolicy = R"(apiVersion: apiextensions.velmora.io/v1alpha1
kind: ManagedResourceActivationPolicy
metadata:
  creationTimestamp: null
  name: aws-storage
spec:
  activate:
  - buckets.s3.aws.example.org
  - '*.rds.aws.example.org'
status:
  activated:
  - buckets.s3.aws.example.org
  - instances.rds.aws.example.org
  conditions:
  - lastTransitionTime: "2024-05-01T10:00:00Z"
    reason: Available
    status: "True"
    type: Healthy
)";

constexpr std::string_view kPolicyJson =
    R"({"kind":"ManagedResourceActivationPolicy",)"
    R"("apiVersion":"apiextensions.velmora.io/v1alpha1",)"
    R"("metadata":{"name":"aws-storage","creationTimestamp":null},)"
    R"("spec":{"activate":["buckets.s3.aws.example.org","*.rds.aws.example.org"]},)"
    R"("status":{"conditions":[{"type":"Healthy","status":"True",)"
    R"("lastTransitionTime":"2024-05-01T10:00:00Z","reason":"Available"}],)"
    R"("activated":["buckets.s3.aws.example.org","instances.rds.aws.example.org"]}})";

TEST(ManagedResourceActivationPolicy, RoundTrip) {
  auto p = kube::testing::expect_round_trip<ManagedResourceActivationPolicy>(VELMORA_GOREF_YAMLREF, kPolicy,
                                                                             kPolicyJson);
  EXPECT_TRUE(p.activates("instances.rds.aws.example.org"));
  EXPECT_EQ(p.get_condition("Healthy").reason, "Available");

  ManagedResourceActivationPolicy copy = p;
  copy.spec.activations.push_back("*");
  copy.status.append_activated("a");
  EXPECT_EQ(p.spec.activations.size(), 2u);
  EXPECT_EQ(p.status.activated.size(), 2u);

  ManagedResourceActivationPolicy empty;
  EXPECT_EQ(*kube::encode_json(empty),
            R"({"metadata":{"creationTimestamp":null},"spec":{"activate":null},"status":{}})");
}

}  // namespace
}  // namespace velmora::apis::apiextensions::v1alpha1
