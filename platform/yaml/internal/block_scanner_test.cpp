#include "platform/yaml/internal/block_scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/json/encode.h"
#include "platform/yaml/internal/full_grammar.h"
#include "platform/yaml/reader.h"

namespace velmora::yaml::internal {
namespace {

std::string json_of(const Result<json::Value>& v) {
  return v ? *json::encode(*v) : "error: " + v.error().text();
}

// Quoted scalars the block scanner reads itself must come out as the full
// grammar reads them.
TEST(BlockScanner, QuotedScalarsFoldAndUnescapeAsTheFullGrammar) {
  struct Case {
    const char* yaml;
    const char* json;
  };
  const Case cases[] = {
      {"a: \"tab\\there \\\"q\\\" back\\\\slash\"\n", R"({"a":"tab\there \"q\" back\\slash"})"},
      {"a: \"\\0\\a\\b\\n\\v\\f\\r\\e\\ x\"\n", R"({"a":"\u0000\u0007\u0008\n\u000b\u000c\r\u001b x"})"},
      {"a: \"\\x41\\u00e9\\U0001F600\\N\\_\\L\\P\"\n",
       "{\"a\":\"A\u00e9\U0001F600\u0085\u00a0\\u2028\\u2029\"}"},
      {"- 'it''s'\n- '''q'''\n", R"(["it's","'q'"])"},
      // A break between two lines is a blank; n empty lines are n breaks; the
      // blanks around a break go.
      {"a: \"one  \n    two\n\n\n   three \"\nb: 1\n", R"({"a":"one two\n\nthree ","b":1})"},
      {"a: 'one\n  two'\n", R"({"a":"one two"})"},
      // An escaped break joins the lines, keeping the blanks before it.
      {"a: \"wrapped at \\\n  the width\\\n  \\ kept\"\n", R"({"a":"wrapped at the width kept"})"},
      {"a: \"x\\\n\n  y\"\n", R"({"a":"x\ny"})"},
      {"- \"in a\n  sequence\"\n- b\n", R"(["in a sequence","b"])"},
      {"a:\n  b: \"deep\n    er\"\n  c: d\n", R"({"a":{"b":"deep er","c":"d"}})"},
      {"a: \"# not a comment\n  # either\"  # but this is\n", R"({"a":"# not a comment # either"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    BlockScanner scanner;
    EXPECT_TRUE(scanner.scan(c.yaml)) << "left to the full grammar";
    EXPECT_EQ(json_of(parse(c.yaml)), c.json);
    EXPECT_EQ(json_of(parse_full_grammar(c.yaml)), c.json);
  }
}

// One-line flow mappings of plain keys, as hand-written schemas have them
// ("items: {type: string}"), come out as the full grammar reads them; what
// else a flow mapping may hold is left to the full grammar, faults included.
TEST(BlockScanner, FlowMappingsOfPlainKeysReadAsTheFullGrammar) {
  struct Case {
    const char* yaml;
    bool scanned;
  };
  const Case cases[] = {
      {"items: {type: string}\n", true},
      {"a: {type: integer, minimum: 0, maximum: 1000}\n", true},
      {"a: { x-y: 1,  z_w.v/u: -2 , n: null, t: true, f: 1.5, o: 012 }  # note\n", true},
      {"- {a: b}\n- {c: 'it''s', d: \"q\\tx\"}\n", true},
      {"a: {k: two words }\nb: [x, y]\n", true},
      {"a: {k: v, k: w}\n", true},      // a repeated key, as the full grammar takes it
      {"a: {k: v,}\n", false},          // a trailing ','
      {"a: {k: [x]}\n", false},         // a nested collection
      {"a: {k: {x: y}}\n", false},      //
      {"a: {k:v}\n", false},            // no blank after ':'
      {"a: {k : v}\n", false},          // a blank before it
      {"a: {'k': v}\n", false},         // a quoted key
      {"a: {k: http://x}\n", false},    // ':' in a value
      {"a: {k: v # c}\n", false},       // '#' in a value
      {"a: {k}\n", false},              // a key without a value
      {"a: {k: }\n", false},            // an empty value
      {"a: {k: v\n", false},            // never closed
      {"a: {k: v,\n  l: w}\n", false},  // over lines
      {"a: {-k: v}\n", false},          // an indicator first
      {"a: {k: v} x\n", false},         // more after it
      {"a: {k: &x v}\n", false},        // an anchor
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    BlockScanner scanner;
    EXPECT_EQ(scanner.scan(c.yaml), c.scanned);
    EXPECT_EQ(json_of(parse(c.yaml)), json_of(parse_full_grammar(c.yaml)));
  }
}

// What the block scanner does not read, it leaves whole to the full grammar,
// faults included, so that their errors are the full grammar's.
TEST(BlockScanner, LeavesOtherQuotedScalarsToTheFullGrammar) {
  const char* const cases[] = {
      "a: \"\\q\"\n",                  // an unknown escape
      "a: \"\\uD800\"\n",              // a surrogate
      "a: \"\\x4\"\n",                 // too few digits
      "a: \"\\/\"\n",                  // rare escapes
      "a: \"open\n",                   // never closed
      "a: \"open\n  on\n",             //
      "a: \"x\nb: y\"\n",              // a line not deeper than its mapping
      "- \"x\n- y\"\n",                //
      "\"a\n  b\": c\n",               // a key over lines
      "- \"a\n  b\": c\n",             //
      "a: [\"x\n  y\"]\n",             // a flow collection over lines
      "a: \"x\n...\n  y\"\n",           // past a document end marker
  };
  for (const char* yaml : cases) {
    SCOPED_TRACE(yaml);
    BlockScanner scanner;
    EXPECT_FALSE(scanner.scan(yaml));
    EXPECT_EQ(json_of(parse(yaml)), json_of(parse_full_grammar(yaml)));
  }
}

// A thread reuses one scanner for every document it reads: nothing of an
// earlier document (its texts, its lines, a scan it gave up, a huge one whose
// buffers were given back) may show in a later one, on any thread.
TEST(BlockScanner, DocumentsReadOneAfterAnotherAreReadAsEachAlone) {
  // Lines enough for the scanner to give its buffers back after it.
  std::string huge = "a: |\n", huge_json = R"({"a":")";
  for (std::size_t n = 0; n * 24 <= BlockScanner::kKeptBytes; ++n) {
    huge += "  x\n";
    huge_json += "x\\n";
  }
  huge_json += "\"}";
  const std::vector<std::string> docs = {
      "a: \"tab\\there\"\nb: [x, 'y''s']\n",
      "a: &anchor 1\nb: *anchor\n",  // left to the full grammar
      huge,
      "- one\n- two:\n    three: |\n      four\n",
      "a: \"open\n",  // an error
      "k: v\n",
  };
  std::vector<std::string> want;
  for (const std::string& d : docs) {
    want.push_back(&d == &docs[2] ? huge_json : json_of(parse_full_grammar(d)));
  }
  const auto read_all = [&] {
    std::vector<std::string> got;
    for (const std::string& d : docs) got.push_back(json_of(parse(d)));
    for (std::size_t i = docs.size(); i-- > 0;) got[i] += "|" + json_of(parse(docs[i]));
    return got;
  };
  std::vector<std::string> twice;
  for (const std::string& w : want) twice.push_back(w);
  for (std::size_t i = 0; i < want.size(); ++i) twice[i] += "|" + want[i];
  EXPECT_EQ(read_all(), twice);
  std::vector<std::vector<std::string>> results(3);
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back([&r, &read_all] { r = read_all(); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, twice);
}

}  // namespace
}  // namespace velmora::yaml::internal
