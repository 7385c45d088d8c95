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

// The records of the plain format, one per line, split into words: bare
// tokens, or quoted strings with their escapes (\" \\ \n) undone. dot
// breaks long lines with a backslash before the line break, inside quoted
// strings too; those breaks are joined again.
inline std::vector<std::vector<std::string>> plain_records(std::string_view text) {
  std::vector<std::vector<std::string>> records(1);
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\n') {
      records.emplace_back();
      ++i;
    } else if (c == ' ') {
      ++i;
    } else if (c == '"') {
      std::string w;
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
          ++i;
          if (text[i] == '\n') continue;  // a continued line
          w.push_back(text[i] == 'n' ? '\n' : text[i]);
        } else {
          w.push_back(text[i]);
        }
      }
      ++i;
      records.back().push_back(std::move(w));
    } else {
      std::string w;
      while (i < text.size() && text[i] != ' ' && text[i] != '\n') {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\n') {
          i += 2;
          continue;
        }
        w.push_back(text[i++]);
      }
      records.back().push_back(std::move(w));
    }
  }
  return records;
}

inline Result<Plain> read_with_dot(std::string_view graph) {
  auto runner = proc::new_os_runner();
  auto out = runner->run(Ctx{}.with_timeout(std::chrono::seconds(60)),
                         {.program = "dot", .args = {"-Tplain"}, .input = std::string(graph)});
  if (!out) return std::unexpected(std::move(out).error());
  Plain plain;
  for (const auto& words : plain_records(out->out)) {
    if (words.size() >= 7 && words[0] == "node") plain.labels[words[1]] = words[6];
    if (words.size() >= 3 && words[0] == "edge") plain.edges.emplace_back(words[1], words[2]);
  }
  return plain;
}

}  // namespace velmora::dot::testing
