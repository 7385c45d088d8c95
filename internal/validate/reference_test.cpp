/*
 * Checks the reference helpers with tables of inputs and expected results: the split at the last
 * colon, the line between versions and ranges, and the references accepted or refused with their
 * exact messages. SCOPED_TRACE names the input of a failing row.
 */
#include "internal/validate/reference.h"

#include <gtest/gtest.h>

namespace velmora::internal::validate {
namespace {

TEST(SeparateImageTag, SplitsAtTheLastColon) {
  struct Case {
    std::string_view in;
    ImageTag want;
  };
  // The split is purely textual, so a port without a tag and a digest are both cut at their colon.
  // Callers have to allow for a tag such as "5000/org/x".
  const Case cases[] = {
      {"r.io/org/x:v1.2.0", {"r.io/org/x", "v1.2.0"}},
      {"r.io:5000/org/x:>=v1.0.0, <v2.0.0", {"r.io:5000/org/x", ">=v1.0.0, <v2.0.0"}},
      {"r.io:5000/org/x", {"r.io", "5000/org/x"}},
      {"r.io/org/x@sha256:abc", {"r.io/org/x@sha256", "abc"}},
      {"x", {"", "x"}},
      {"", {"", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(separate_image_tag(c.in), c.want);
  }
}

TEST(IsRangedConstraint, VersionsAreNoRanges) {
  struct Case {
    std::string_view tag;
    bool want;
  };
  // "latest" and the empty tag are neither versions nor constraints, so they count as no range,
  // just like "5000/org/x", left over from a port.
  const Case cases[] = {
      {"v1", false},          {"1.2", false},       {"v1.2.3", false},
      {"1.2.3-rc.1", false},  {"latest", false},    {"", false},
      {">=v1.0.0", true},     {"^1.2", true},       {"1.x", true},
      {"~1.2.0", true},       {">=v1.0.0, <v2.0.0", true}, {"1.0.0 - 2.0.0", true},
      {"5000/org/x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(is_ranged_constraint(c.tag), c.want);
  }
}

// An empty `want` means the reference is accepted; otherwise it is the full message.
TEST(CheckImageReference, OnlyReferencesThatStayBelowTheCache) {
  struct Case {
    std::string image;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"r.io/org/x:v1", ""},
      {"127.0.0.1:5000/org/x:v1.2.0", ""},
      {"r.io/org/x", ""},
      {"r.io/org/x:>=v1.0.0, <v2.0.0", ""},
      {"r.io/org/x@sha256:" + std::string(64, 'a'), ""},
      {"org/x:1.x", ""},
      {"r.io/../x:v1", "invalid image reference \"r.io/../x:v1\": path element \"..\""},
      {"../../etc:>=1", "invalid image reference \"../../etc:>=1\": path element \"..\""},
      {"r.io//x:v1", "invalid image reference \"r.io//x:v1\": path element \"\""},
      {"/x:v1", "invalid image reference \"/x:v1\": path element \"\""},
      {"r.io/./x:v1", "invalid image reference \"r.io/./x:v1\": path element \".\""},
      {"", "invalid image reference \"\": path element \"\""},
      {"r.io/org/x:v1:>=1",
       "invalid image reference \"r.io/org/x:v1:>=1\": a constraint follows a tag or digest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    auto got = check_image_reference(c.image);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error().text();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.want);
      EXPECT_EQ(got.error().code(), Code::kInvalidArgument);
    }
  }
  // What the reference grammar refuses is refused with its words.
  for (std::string_view bad : {"r.io/Org/x:v1", "r.io/org/x:a b", "r.io/org/x:>=1/y", "r.io/org/..:v1"}) {
    // These pass the path element check, so the message starts with the parser's "invalid
    // reference" and not "invalid image reference". In "r.io/org/x:>=1/y" the slash leaves "x:>=1"
    // and "y" as elements, and ">=1/y" is no constraint.
    SCOPED_TRACE(bad);
    auto got = check_image_reference(bad);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().text().starts_with("invalid reference \"")) << got.error().text();
  }
}

// A long reference and a long element are quoted cut to their first bytes and how long
// they were.
TEST(CheckImageReference, MessagesQuoteLongReferencesCut) {
  const std::string huge(1 << 20, 'x');
  auto got = check_image_reference("r.io/" + huge + "//x:v1");
  ASSERT_FALSE(got);
  // The excerpt keeps 256 bytes: 5 for "r.io/" and 251 of the x's. The full length is 5 + 1048576
  // + 2 + 4 = 1048587.
  EXPECT_EQ(got.error().text(), "invalid image reference \"r.io/" + std::string(251, 'x') +
                                    "\"... (1048587 bytes): path element \"\"");
}

}  // namespace
}  // namespace velmora::internal::validate
