// Differential tests: our answers against the reference program built with the
// distribution's semantic-version library, over a table and a generated corpus.

#include <gtest/gtest.h>

#include <random>

#include "platform/json/encode.h"
#include "platform/semver/semver.h"
#include "test/goref/fmtref/fmtref.h"

namespace velmora::semver {
namespace {

// One handle serves the three tests below. Each checks available() before calling run() and skips
// when it is false, so a build without the Go toolchain reports skips rather than failures.
const goref::Fmtref kSemverref(VELMORA_GOREF_SEMVERREF);

// Callers splice the result straight into arrays and objects without adding quotes, so it has to
// be a complete JSON string literal.
std::string json_text(std::string_view s) {
  std::string out;
  json::append_string(out, s);
  return out;
}

// Hand-picked edge cases come first, then 150 generated versions. Text that does not parse is
// included on purpose, since rejections are compared too. The order is the same on every call.
std::vector<std::string> corpus_versions() {
  std::vector<std::string> out = {"0.0.0",
                                  "0.0.1",
                                  "0.1.0",
                                  "0.9.9",
                                  "1",
                                  "1.0",
                                  "1.0.0",
                                  "v1.0.0",
                                  "1.1.0",
                                  "1.2.0",
                                  "1.2.3",
                                  "1.2.4",
                                  "1.3.0",
                                  "2.0.0",
                                  "2.1.1",
                                  "3.0.0",
                                  "1.2.3-alpha",
                                  "1.2.3-alpha.1",
                                  "1.2.3-beta.2",
                                  "1.2.3-beta.11",
                                  "1.2.4-rc.1",
                                  "2.0.0-0",
                                  "1.0.0-x-y",
                                  "1.2.3+meta",
                                  "1.2.3-alpha+m",
                                  "01.2.3",
                                  "1.02",
                                  "latest",
                                  "",
                                  "1.2.3-01",
                                  "1.2.3.4",
                                  "v",
                                  "x"};
  // The seed is fixed and the standard defines the output of mt19937, so a failing version turns
  // up again on the next run.
  std::mt19937 rng(42);
  // Repeated empty entries act as weights: three of eight draws give no pre-release, and four of
  // five give no metadata.
  const char* pre[] = {"", "", "", "-alpha", "-beta.1", "-rc.2", "-0", "-1.a"};
  const char* meta[] = {"", "", "", "", "+b1"};
  for (int i = 0; i < 150; ++i) {
    std::string v = rng() % 4 == 0 ? "v" : "";
    v += std::to_string(rng() % 3);
    // Minor and patch are drawn independently. When the minor is skipped, a patch draw of 3 after
    // major 1 gives "1.3", which reads as minor 3, so one-, two- and three-part versions all
    // occur.
    if (rng() % 5) v += "." + std::to_string(rng() % 4);
    if (rng() % 4) v += "." + std::to_string(rng() % 5);
    v += pre[rng() % 8];
    v += meta[rng() % 5];
    out.push_back(v);
  }
  return out;
}

std::vector<std::string> corpus_constraints() {
  std::vector<std::string> out = {
      "*",
      "x",
      "",
      "latest",
      "1.2 || latest",
      ">= 1.2, < 2",
      "1.2 - 1.4.5",
      "1.2.3 -2",
      "1|2",
      ">=1.2,,<2",
      ">=1.0.0-0",
      "~>1.2",
      "=>1.2 || 0.1.0",
      "=<1.2",
      "^1.2.3-alpha",
      "~1.2.3-beta.1",
      "!=1.2.3-alpha",
      ">1.2.3-alpha",
      "1.2.3+build",
      "v1.2.3",
      "  >=1.2  ",
      ">= 01.2",
      "1.*.3",
      "*.1",
      "1.x || >=2.0.0 <2.1",
      "> 1.2 ,< 2.0",
      "99999999999999999999",
      ">=1.2.3-01",
      ">=1.2.3.4",
  };
  // The random draws below index these arrays with the literals 12 and 16, which are their
  // lengths. Removing an entry without lowering the literal would read past the end; an added
  // entry would be reached only by the full grid.
  const char* ops[] = {"", "=", "!=", ">", "<", ">=", "<=", "~", "^", "=>", "=<", "~>"};
  const char* vs[] = {"x",   "1.x", "1.2.x", "0.x",   "0.0.x", "2",           "0",   "0.0",
                      "1.2", "x.2", "1.2.3", "0.1.2", "0.0.3", "1.2.3-alpha", "1.X", "1.*"};
  // Every operator is paired with every version form, 192 combinations, so no pairing depends on
  // the random draws.
  for (const char* op : ops) {
    for (const char* v : vs) out.push_back(std::string(op) + v);
  }
  std::mt19937 rng(7);
  for (int i = 0; i < 400; ++i) {
    std::string c = std::string(ops[rng() % 12]) + vs[rng() % 16];
    // About half the constraints gain a second condition that must also hold, and about a third
    // gain an alternative, giving shapes such as "^1.2, <2 || 0.x".
    if (rng() % 2) c += std::string(rng() % 2 ? ", " : " ") + ops[rng() % 12] + vs[rng() % 16];
    if (rng() % 3 == 0) c += " || " + std::string(ops[rng() % 12]) + vs[rng() % 16];
    out.push_back(c);
  }
  return out;
}

// All versions go out in one batch, and the answer at index i belongs to versions[i]. Error
// messages are compared word for word, so rewording one in the parser breaks this test.
TEST(SemverGoref, VersionsParseAlike) {
  if (!kSemverref.available()) GTEST_SKIP() << "no Go toolchain at configure time";
  const auto versions = corpus_versions();
  std::vector<std::string> requests;
  for (const auto& v : versions) requests.push_back(json_text(v));
  auto answers = kSemverref.run("version", requests);
  ASSERT_TRUE(answers.has_value()) << answers.error();
  for (std::size_t i = 0; i < versions.size(); ++i) {
    SCOPED_TRACE(versions[i]);
    auto& a = (*answers)[i];
    auto v = Version::parse(versions[i]);
    if (a.count("error")) {
      ASSERT_FALSE(v.has_value()) << v->to_string();
      EXPECT_EQ(v.error().message(), a["error"]);
      continue;
    }
    ASSERT_TRUE(v.has_value()) << v.error().text();
    EXPECT_EQ(v->to_string(), a["string"]);
    EXPECT_EQ(v->original, a["original"]);
    // Minor and patch have no check of their own; they are covered by the to_string() comparison.
    EXPECT_EQ(std::to_string(v->major), a["major"]);
    EXPECT_EQ(v->prerelease, a["prerelease"]);
    EXPECT_EQ(v->metadata, a["metadata"]);
  }
}

TEST(SemverGoref, ConstraintsCheckAlike) {
  if (!kSemverref.available()) GTEST_SKIP() << "no Go toolchain at configure time";
  const auto versions = corpus_versions();
  const auto constraints = corpus_constraints();
  std::string list = "[";
  // The version list is encoded once and repeated in each request, so every constraint is tried
  // against the whole version corpus.
  for (std::size_t i = 0; i < versions.size(); ++i) list += (i ? "," : "") + json_text(versions[i]);
  list += "]";
  std::vector<std::string> requests;
  for (const auto& c : constraints)
    requests.push_back("{\"constraint\":" + json_text(c) + ",\"versions\":" + list + "}");
  auto answers = kSemverref.run("constraint", requests);
  ASSERT_TRUE(answers.has_value()) << answers.error();
  for (std::size_t i = 0; i < constraints.size(); ++i) {
    SCOPED_TRACE(constraints[i]);
    auto& a = (*answers)[i];
    auto cs = Constraints::parse(constraints[i]);
    if (a.count("error")) {
      ASSERT_FALSE(cs.has_value()) << cs->to_string();
      EXPECT_EQ(cs.error().message(), a["error"]);
      continue;
    }
    ASSERT_TRUE(cs.has_value()) << cs.error().text();
    EXPECT_EQ(cs->to_string(), a["string"]);
    // One letter per version: 'x' for a version that does not parse, otherwise 't' or 'f'. The 'x'
    // keeps the positions aligned, so the place of a mismatch tells which version disagrees.
    std::string checks;
    for (const auto& s : versions) {
      auto v = Version::parse(s);
      checks += !v ? 'x' : cs->check(*v) ? 't' : 'f';
    }
    EXPECT_EQ(checks, a["checks"]);
  }
}

TEST(SemverGoref, PrecedenceAgrees) {
  if (!kSemverref.available()) GTEST_SKIP() << "no Go toolchain at configure time";
  std::vector<Version> valid;
  // Comparing needs two parsed versions, so text that does not parse is dropped here. The original
  // text is what goes to the reference, which therefore does its own parsing.
  for (const auto& s : corpus_versions()) {
    if (auto v = Version::parse(s)) valid.push_back(*v);
  }
  std::vector<std::string> requests;
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  std::mt19937 rng(3);
  // Pairs are sampled rather than enumerated. Both indexes may be the same, so equality is tested
  // as well; `pairs` remembers them to match each answer to its operands.
  for (int i = 0; i < 2000; ++i) {
    const std::size_t a = rng() % valid.size(), b = rng() % valid.size();
    pairs.push_back({a, b});
    requests.push_back("[" + json_text(valid[a].original) + "," + json_text(valid[b].original) +
                       "]");
  }
  auto answers = kSemverref.run("compare", requests);
  ASSERT_TRUE(answers.has_value()) << answers.error();
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto& [a, b] = pairs[i];
    SCOPED_TRACE(valid[a].original + " vs " + valid[b].original);
    EXPECT_EQ(std::to_string(valid[a].compare(valid[b])), (*answers)[i]["out"]);
  }
}

}  // namespace
}  // namespace velmora::semver
