/*
 * Walks the tree of commands to build usage texts and paths, runs the deferred descriptions of
 * nodes, and hands incoming text to the binders that fill record members. Lookups that need
 * context follow the parent links up to the root, while visits go down through the children. A
 * node's description runs at most once, on first need, and the root's listeners see the node right
 * after it.
 */
#include "platform/cli/model.h"

#include <cctype>

#include "platform/cli/record.h"

#include "platform/gofmt/quote.h"

namespace velmora::cli {
namespace {

// Puts a hyphen before each capital except at the start or after a hyphen: "maxSize" gives
// "MAX-SIZE", "dry-run" gives "DRY-RUN", and a run such as "HTTP" is cut at every letter,
// "H-T-T-P".
std::string upper_dashed(std::string_view camel) {
  std::string out;
  for (std::size_t i = 0; i < camel.size(); ++i) {
    char c = camel[i];
    if (std::isupper(static_cast<unsigned char>(c)) && i > 0 && camel[i - 1] != '-') out += '-';
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

}  // namespace

std::string Flag::formatted_placeholder() const {
  std::string suffix;
  // A list cut at ',' gets ",..." after whichever placeholder is chosen below. Maps take no suffix
  // here: theirs is added only to the "KEY=VALUE" form.
  if (binder.type == ValueType::kList && sep != 0 && !explicit_type) {
    suffix = std::string(1, sep) + "...";
  }
  if (!placeholder.empty()) return placeholder + suffix;
  if (default_value && !default_value->empty()) {
    return (binder.is_text ? gofmt::quote(*default_value) : *default_value) + suffix;
  }
  if (binder.type == ValueType::kMap) {
    std::string out = "KEY=VALUE";
    if (sep != 0 && !explicit_type) out += std::string(1, sep) + "...";
    return out;
  }
  if (!binder.type_name.empty()) return upper_dashed(binder.type_name) + suffix;
  return upper_dashed(name) + suffix;
}

std::string Flag::summary() const {
  if (is_bool()) return "--" + name;
  return "--" + name + "=" + formatted_placeholder();
}

// The closing bracket must stay the last character of an optional argument, because
// Node::summary() strips it to nest the arguments that follow.
std::string Positional::summary() const {
  std::string out = "<" + name + ">";
  if (is_list()) out += " ...";
  if (!required) out = "[" + out + "]";
  return out;
}

std::string_view Node::tag(std::string_view key) const {
  // The returned view points into this node's tags, so it holds only while that entry is
  // unchanged.
  auto it = tags.find(key);
  if (it == tags.end() || it->second.empty()) return {};
  return it->second.front();
}

const Node& Node::root() const {
  const Node* at = this;
  while (at->parent) at = at->parent;
  return *at;
}

std::string Node::path() const {
  std::vector<const Node*> chain;
  // Stops below the application, so the root's own path is empty, which full_path() relies on.
  for (const Node* at = this; at && at->kind != NodeKind::kApplication; at = at->parent) {
    chain.push_back(at);
  }
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (!out.empty()) out += ' ';
    out += (*it)->name;
    if (!(*it)->aliases.empty()) {
      out += " (";
      for (std::size_t i = 0; i < (*it)->aliases.size(); ++i) {
        if (i > 0) out += ',';
        out += (*it)->aliases[i];
      }
      out += ')';
    }
  }
  return out;
}

std::string Node::full_path() const {
  std::string p = path();
  return p.empty() ? root().name : root().name + " " + p;
}

std::string Node::summary() const {
  std::string out = path();
  auto add = [&out](const std::string& part) {
    if (!out.empty()) out += ' ';
    out += part;
  };
  std::vector<const Node*> chain;
  for (const Node* at = this; at; at = at->parent) chain.insert(chain.begin(), at);
  for (const Node* n : chain) {
    for (const auto& f : n->flags) {
      if (f->required) add(f->summary());
    }
  }
  std::string closing;
  for (const auto& p : positionals) {
    std::string s = p->summary();
    // Arguments tagged optional nest: the bracket is taken off here and put back after the last
    // argument, so a required a with optional b and c reads "<a> [<b> [<c>]]".
    if (p->optional_tag && !p->required) {
      s.pop_back();
      closing += ']';
    }
    add(s);
  }
  out += closing;
  if (positionals.empty() && !children.empty()) add("<command>");
  bool optional_flag = false;
  auto scan = [&optional_flag](const Node* n) {
    if (!n) return;
    for (const auto& f : n->flags) {
      if (!f->required && f->name != "help") optional_flag = true;
    }
  };
  scan(this);
  scan(parent);
  if (optional_flag) add("[flags]");
  return out;
}

void Node::visit(const std::function<void(Node&)>& fn) {
  expand();
  fn(*this);
  for (auto& c : children) c->visit(fn);
}

void Node::expand() const {
  if (!pending) return;
  // Nodes live on the heap, owned through non-const pointers: filling one in
  // through a const reference changes no object that was defined const.
  Node& self = const_cast<Node&>(*this);
  // The description is taken out and the field emptied before it runs, so a call to expand() on
  // this node from within the description or a listener returns at once instead of recursing. A
  // moved-from function has no specified state, hence the explicit null.
  auto describe = std::move(self.pending);
  self.pending = nullptr;
  describe(self);
  Node& top = const_cast<Node&>(root());
  for (const auto& listener : top.expand_listeners) listener(self);
}

void Node::expand_all() const {
  expand();
  for (const auto& c : children) c->expand_all();
}

void Node::on_expand(std::function<void(Node&)> fn) {
  // The nodes already expanded are visited first, while `fn` still holds its target; the next line
  // moves it away.
  visit_expanded(fn);
  expand_listeners.push_back(std::move(fn));
}

void Node::visit_expanded(const std::function<void(Node&)>& fn) {
  if (pending) return;
  fn(*this);
  for (auto& c : children) c->visit_expanded(fn);
}

std::vector<std::vector<const Flag*>> flags_by_level(const Node& node, bool include_hidden) {
  std::vector<const Node*> chain;
  for (const Node* at = &node; at; at = at->parent) chain.insert(chain.begin(), at);
  std::vector<std::vector<const Flag*>> out;
  for (const Node* n : chain) {
    std::vector<const Flag*> level;
    for (const auto& f : n->flags) {
      if (include_hidden || !f->hidden) level.push_back(f.get());
    }
    // Levels without a flag to show are dropped, so an index in the result is not a depth in the
    // tree.
    if (!level.empty()) out.push_back(std::move(level));
  }
  return out;
}

Result<void> Binder::set_expanded(std::string_view text, char pieces) const {
  if (expand_path) return ops->parse(target, cli::expand_path(text), pieces);
  return ops->parse(target, text, pieces);
}

Result<void> Binder::set(std::string_view text) const {
  switch (expand) {
    case PathExpansion::kNone:
      return set_expanded(text, *sep);
    case PathExpansion::kWhole:
      return set_expanded(cli::expand_path(text), *sep);
    case PathExpansion::kPieces:
      // Each piece, once cut, is one path: it is not cut again.
      for (const std::string& part : detail::split_escaped(text, piece_sep)) {
        // Pieces go in one by one: when one fails, those before it are already in the member. An
        // empty text has no pieces and succeeds without parsing anything.
        if (auto r = set_expanded(cli::expand_path(part), 0); !r) return r;
      }
      return {};
  }
  return {};
}

}  // namespace velmora::cli
