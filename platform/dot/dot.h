#pragma once

// Writing undirected graphs in the DOT language: nodes with attributes and the
// edges between them, written in the order they were added. Every identifier
// and attribute value is written as a quoted string, with '"' and '\' escaped
// and line breaks written as "\n", so any text reads back as it was given.

#include <cstddef>
#include <string>
#include <unordered_map>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::dot {

class Graph {
 public:
  // A handle to a node of this graph; valid for the graph's lifetime.
  using NodeIndex = std::size_t;

  // The node with `id`, added when the graph has none by that id.
  NodeIndex node(std::string_view id);
  // Sets (or replaces) an attribute of the node; attributes keep the order in
  // which they were first set. `name` must be a DOT identifier (letters,
  // digits and '_'): it is written as it is.
  void set_attribute(NodeIndex node, std::string_view name, std::string_view value);
  // An edge between two nodes of this graph.
  void edge(NodeIndex from, NodeIndex to);

  std::size_t node_count() const { return nodes_.size(); }

  // The DOT text: "graph {", one indented line per node and then per edge,
  // and "}" with a line break.
  std::string to_string() const;

 private:
  struct Node {
    std::string id;
    std::vector<std::pair<std::string, std::string>> attributes;
  };
  std::vector<Node> nodes_;
  std::unordered_map<std::string, NodeIndex> by_id_;
  std::vector<std::pair<NodeIndex, NodeIndex>> edges_;
};

// `text` as a DOT quoted string.
std::string quote(std::string_view text);

}  // namespace velmora::dot
