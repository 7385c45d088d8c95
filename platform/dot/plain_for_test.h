#pragma once

// Test-only: runs graphviz's `dot -Tplain` over a DOT text and reads back the
// nodes (name and label) and edges it laid out, so that tests can check that a
// graph parses with the nodes, edges and labels they wrote.

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/error.h"
#include "platform/proc/proc.h"

namespace velmora::dot::testing {

struct Plain {
  std::map<std::string, std::string> labels;  // node name -> label, unescaped
  std::vector<std::pair<std::string, std::string>> edges;  // in the order dot lists them
};

// The words of one line of the plain format: bare tokens, or quoted strings
// with their escapes (\" \\ \n) undone.
inline std::vector<std::string> plain_words(std::string_view line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    std::string w;
    if (line[i] == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
          ++i;
          w.push_back(line[i] == 'n' ? '\n' : line[i]);
        } else {
          w.push_back(line[i]);
        }
      }
      ++i;
    } else {
      while (i < line.size() && line[i] != ' ') w.push_back(line[i++]);
    }
    words.push_back(std::move(w));
  }
  return words;
}

inline Result<Plain> read_with_dot(std::string_view graph) {
  auto runner = proc::new_os_runner();
  auto out = runner->run(Ctx{}.with_timeout(std::chrono::seconds(60)),
                         {.program = "dot", .args = {"-Tplain"}, .input = std::string(graph)});
  if (!out) return std::unexpected(std::move(out).error());
  Plain plain;
  std::size_t start = 0;
  while (start < out->out.size()) {
    std::size_t end = out->out.find('\n', start);
    if (end == std::string::npos) end = out->out.size();
    auto words = plain_words(std::string_view(out->out).substr(start, end - start));
    start = end + 1;
    if (words.size() >= 7 && words[0] == "node") plain.labels[words[1]] = words[6];
    if (words.size() >= 3 && words[0] == "edge") plain.edges.emplace_back(words[1], words[2]);
  }
  return plain;
}

}  // namespace velmora::dot::testing
