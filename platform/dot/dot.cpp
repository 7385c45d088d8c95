/*
 * Builds an undirected graph in memory and prints it as DOT text. Nodes are found or created by id
 * and then addressed by index, which attributes and edges use. Printing lists the nodes with their
 * attributes first, then the edges, both in insertion order, so equal build steps give equal text.
 */
#include "platform/dot/dot.h"

#include <algorithm>

namespace velmora::dot {

// Escapes quotes, backslashes and newlines so the text stays one DOT string: a"b becomes "a\"b".
std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

Graph::NodeIndex Graph::node(std::string_view id) {
  // The size before the push is the new node's index; a known id keeps its old index and adds
  // nothing.
  auto [it, added] = by_id_.try_emplace(std::string(id), nodes_.size());
  if (added) nodes_.push_back({std::string(id), {}});
  return it->second;
}

void Graph::set_attribute(NodeIndex node, std::string_view name, std::string_view value) {
  auto& attributes = nodes_.at(node).attributes;
  auto it = std::find_if(attributes.begin(), attributes.end(),
                         [&](const auto& a) { return a.first == name; });
  // Setting a name again replaces its value in place, so it keeps its first position in the
  // output.
  if (it != attributes.end()) {
    it->second = value;
  } else {
    attributes.emplace_back(name, value);
  }
}

// at() throws on an index that names no node, before the edge is stored; to_string() relies on
// this when it indexes unchecked. Repeated edges are kept.
void Graph::edge(NodeIndex from, NodeIndex to) {
  (void)nodes_.at(from);
  (void)nodes_.at(to);
  edges_.emplace_back(from, to);
}

std::string Graph::to_string() const {
  std::string out = "graph {\n";
  for (const Node& n : nodes_) {
    out += "\t" + quote(n.id);
    if (!n.attributes.empty()) {
      out += " [";
      for (std::size_t i = 0; i < n.attributes.size(); ++i) {
        if (i) out += ", ";
        out += n.attributes[i].first + "=" + quote(n.attributes[i].second);
      }
      out += "]";
    }
    out += ";\n";
  }
  for (const auto& [from, to] : edges_) {
    out += "\t" + quote(nodes_[from].id) + " -- " + quote(nodes_[to].id) + ";\n";
  }
  out += "}\n";
  return out;
}

}  // namespace velmora::dot
