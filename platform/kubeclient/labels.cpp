/*
 * Turns selector text into a list of terms and tests label maps against that list. parse() cuts
 * the text at top-level commas, reads the operator of each piece, checks its key and stores a
 * Term; the first bad piece fails the whole parse. matches() walks the stored terms and stops at
 * the first that does not hold, so a selector without terms matches every map.
 */
#include "platform/kubeclient/labels.h"

#include <algorithm>
#include <cctype>

namespace velmora::kubeclient {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Splits at commas outside parentheses.
std::vector<std::string_view> split_terms(std::string_view s) {
  // A comma inside a set belongs to its term: "a in (x,y),b" splits into "a in (x,y)" and "b".
  std::vector<std::string_view> out;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '(') ++depth;
    if (s[i] == ')') --depth;
    if (s[i] == ',' && depth == 0) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  // The tail is pushed even when empty, so "a," yields "a" and "", and parse() rejects the empty
  // term.
  out.push_back(s.substr(start));
  return out;
}

bool valid_key(std::string_view k) {
  return !k.empty() && std::all_of(k.begin(), k.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' ||
           c == '/';
  });
}

}  // namespace

Result<Selector> Selector::parse(std::string_view text) {
  Selector sel;
  if (trim(text).empty()) return sel;
  auto bad = [&](std::string_view why) {
    return fail(Code::kInvalidArgument, "unable to parse requirement: " + std::string(why) +
                                            " in \"" + std::string(text) + "\"");
  };
  for (std::string_view raw : split_terms(text)) {
    std::string_view t = trim(raw);
    if (t.empty()) return bad("empty term");
    Term term;
    // The order of these tests matters: "a!=b" also holds a '=', so "!=" is looked for first, or
    // the key would come out as "a!". A word operator needs a space on both sides; "a in(x)" falls
    // to the last branch and its key is then refused.
    if (t.front() == '!') {
      term.key = std::string(trim(t.substr(1)));
      term.op = Op::kNotExists;
    } else if (auto p = t.find(" notin "); p != std::string_view::npos ||
                                            (p = t.find(" in ")) != std::string_view::npos) {
      // Either search may have set p, so the text at p decides; 7 and 4 are the lengths of " notin
      // " and " in ".
      bool notin = t.substr(p, 7) == " notin ";
      term.key = std::string(trim(t.substr(0, p)));
      term.op = notin ? Op::kNotIn : Op::kIn;
      std::string_view set = trim(t.substr(p + (notin ? 7 : 4)));
      if (set.size() < 2 || set.front() != '(' || set.back() != ')') return bad("expected a set");
      set = set.substr(1, set.size() - 2);
      std::size_t start = 0;
      while (true) {
        auto comma = set.find(',', start);
        std::string_view v =
            trim(set.substr(start, comma == std::string_view::npos ? comma : comma - start));
        if (!v.empty()) term.values.emplace_back(v);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
    } else if (auto ne = t.find("!="); ne != std::string_view::npos) {
      term.key = std::string(trim(t.substr(0, ne)));
      term.op = Op::kNotEquals;
      term.values.emplace_back(trim(t.substr(ne + 2)));
    } else if (auto eq = t.find('='); eq != std::string_view::npos) {
      term.key = std::string(trim(t.substr(0, eq)));
      term.op = Op::kEquals;
      std::size_t skip = t.substr(eq, 2) == "==" ? 2 : 1;
      term.values.emplace_back(trim(t.substr(eq + skip)));
    } else {
      term.key = std::string(t);
      term.op = Op::kExists;
    }
    if (!valid_key(term.key)) return bad("invalid label key \"" + term.key + "\"");
    sel.terms_.push_back(std::move(term));
  }
  return sel;
}

bool Selector::matches(const kube::Map<std::string>& labels) const {
  for (const Term& t : terms_) {
    const std::string* have = labels.find(t.key);
    // The equality operators store a single value, so they share this test with the set operators.
    auto in = [&] {
      return have && std::find(t.values.begin(), t.values.end(), *have) != t.values.end();
    };
    switch (t.op) {
      case Op::kEquals:
      case Op::kIn:
        if (!in()) return false;
        break;
      // A missing label satisfies both operators, as in() is false when there is nothing to
      // compare.
      case Op::kNotEquals:
      case Op::kNotIn:
        if (in()) return false;
        break;
      case Op::kExists:
        if (!have) return false;
        break;
      case Op::kNotExists:
        if (have) return false;
        break;
    }
  }
  return true;
}

}  // namespace velmora::kubeclient
