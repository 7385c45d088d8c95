/*
 * Checks the DOT writer in two ways: exact text for small graphs and single strings, and a round
 * trip in which graphviz lays out a graph and its plain output is compared with what was put in.
 * The round trip runs an outside program, so it skips itself where have_dot() says no.
 */
#include "platform/dot/dot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/dot/plain_for_test.h"

namespace velmora::dot {
namespace {

// A graphviz installed at another path counts as absent, and the round trip is skipped rather than
// failed.
bool have_dot() { return ::access("/usr/bin/dot", X_OK) == 0; }

TEST(Graph, WritesNodesThenEdges) {
  Graph g;
  auto a = g.node("0");
  auto b = g.node("1");
  g.set_attribute(a, "label", "Name: x\n");
  g.set_attribute(a, "penwidth", "2");
  g.set_attribute(a, "label", "Name: y\n");  // replaced, keeps its place
  g.edge(a, b);
  // Asking for a known id gives back the first handle and adds no node, so the count stays at 2.
  EXPECT_EQ(g.node("0"), a);
  EXPECT_EQ(g.node_count(), 2u);
  EXPECT_EQ(g.to_string(),
            "graph {\n"
            "\t\"0\" [label=\"Name: y\\n\", penwidth=\"2\"];\n"
            "\t\"1\";\n"
            "\t\"0\" -- \"1\";\n"
            "}\n");
}

TEST(Graph, EmptyGraph) { EXPECT_EQ(Graph().to_string(), "graph {\n}\n"); }

TEST(Quote, EscapesWhatDotReadsSpecially) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash \\n", "\"back\\\\slash \\\\n\""},
      {"two\nlines\n", "\"two\\nlines\\n\""},
      {"ünïcode └─", "\"ünïcode └─\""},
  };
  // A backslash followed by the letter n has to stay apart from a real line break: the first gains
  // a second backslash, the second becomes one backslash and an n.
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

// graphviz reads back every node, edge and label, whatever the texts hold.
TEST(Graph, ParsesWithGraphviz) {
  if (!have_dot()) GTEST_SKIP() << "graphviz is not installed";
  const std::vector<std::string> labels = {
      "Name: Claim/a\nNamespace: default\n", "quote \" and \\ back\\nslash", "", "ünïcode └─",
      "semi;colon -- {braces} [brackets]", "graph"};
  Graph g;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    auto n = g.node(std::to_string(i));
    g.set_attribute(n, "label", labels[i]);
    g.set_attribute(n, "penwidth", "2");
    // Node i hangs below node (i - 1) / 2: 1 and 2 below 0, 3 and 4 below 1, 5 below 2, which
    // gives the pairs in `want`. The parent was added in an earlier round, so node() only looks it
    // up.
    if (i > 0) g.edge(g.node(std::to_string((i - 1) / 2)), n);
  }
  auto plain = testing::read_with_dot(g.to_string());
  ASSERT_TRUE(plain) << plain.error().text() << "\n" << g.to_string();
  // The count is checked first because operator[] below inserts an empty label for a missing node,
  // which would pass for node 2, whose label is empty.
  ASSERT_EQ(plain->labels.size(), labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i) {
    EXPECT_EQ(plain->labels[std::to_string(i)], labels[i]) << i;
  }
  std::vector<std::pair<std::string, std::string>> want = {
      {"0", "1"}, {"0", "2"}, {"1", "3"}, {"1", "4"}, {"2", "5"}};
  EXPECT_EQ(plain->edges, want);
}

}  // namespace
}  // namespace velmora::dot
