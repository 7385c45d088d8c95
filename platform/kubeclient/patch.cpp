/*
 * Applies two kinds of patch to a JSON value. merge_patch() recurses through patch and target
 * together. json_patch() runs a list of operations in order, turning each path into tokens with
 * pointer() and finding the place with walk(), on which add() and remove() build. Both take the
 * target by value, so a failing operation discards a working copy and the caller's document is not
 * left half patched.
 */
#include "platform/kubeclient/patch.h"

#include <string>
#include <vector>

namespace velmora::kubeclient {
namespace {

// RFC 6901 pointer tokens.
Result<std::vector<std::string>> pointer(std::string_view p) {
  std::vector<std::string> out;
  // The empty pointer means the whole document and gives no tokens, while "/" gives one empty
  // token, the member named "".
  if (p.empty()) return out;
  if (p.front() != '/')
    return fail(Code::kInvalidArgument, "invalid JSON pointer " + std::string(p));
  std::size_t start = 1;
  while (true) {
    auto slash = p.find('/', start);
    std::string token(p.substr(start, slash == std::string_view::npos ? slash : slash - start));
    std::string un;
    for (std::size_t i = 0; i < token.size(); ++i) {
      // Both escapes are decoded in one pass from left to right, so "~01" becomes "~1". Replacing
      // "~0" first and "~1" afterwards would wrongly turn it into "/".
      if (token[i] == '~' && i + 1 < token.size()) {
        un += token[i + 1] == '1' ? '/' : '~';
        ++i;
      } else {
        un += token[i];
      }
    }
    out.push_back(std::move(un));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

Result<json::Value*> walk(json::Value& root, const std::vector<std::string>& tokens,
                          std::size_t n) {
  // Follows the first n tokens: callers pass the full count to reach a value, or one less to reach
  // its parent. With n at 0 the result is the root itself. The pointer leads into root, so changes
  // made through it alter the document.
  json::Value* at = &root;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& t = tokens[i];
    if (at->is_object()) {
      at = at->as_object().find(t);
    } else if (at->is_array()) {
      std::size_t idx = 0;
      try {
        idx = std::stoul(t);
      } catch (...) {
        // std::stoul throws on text that is no number, so "-" is refused here; it has a meaning
        // only as the last token in add().
        return fail(Code::kInvalidArgument, "invalid array index " + t);
      }
      at = idx < at->as_array().size() ? &at->as_array()[idx] : nullptr;
    } else {
      at = nullptr;
    }
    if (!at) return fail(Code::kInvalidArgument, "doc is missing path: " + t);
  }
  return at;
}

Result<void> add(json::Value& root, const std::vector<std::string>& tokens, json::Value v) {
  if (tokens.empty()) {
    root = std::move(v);
    return {};
  }
  auto parent = walk(root, tokens, tokens.size() - 1);
  if (!parent) return std::unexpected(std::move(parent).error());
  const std::string& last = tokens.back();
  if ((*parent)->is_object()) {
    (*parent)->as_object().set(last, std::move(v));
    return {};
  }
  if ((*parent)->is_array()) {
    auto& a = (*parent)->as_array();
    // "-" stands for the position after the last element.
    if (last == "-") {
      a.push_back(std::move(v));
      return {};
    }
    std::size_t idx = std::stoul(last);
    // An index equal to the size is allowed and appends: with three elements 3 is accepted and 4
    // fails. remove() needs an existing element and so refuses 3 as well.
    if (idx > a.size()) return fail(Code::kInvalidArgument, "index out of range: " + last);
    a.insert(a.begin() + static_cast<std::ptrdiff_t>(idx), std::move(v));
    return {};
  }
  return fail(Code::kInvalidArgument, "cannot add below a value that is not a container");
}

Result<json::Value> remove(json::Value& root, const std::vector<std::string>& tokens) {
  if (tokens.empty()) return fail(Code::kInvalidArgument, "cannot remove the whole document");
  auto parent = walk(root, tokens, tokens.size() - 1);
  if (!parent) return std::unexpected(std::move(parent).error());
  const std::string& last = tokens.back();
  if ((*parent)->is_object()) {
    json::Value* v = (*parent)->as_object().find(last);
    if (!v) return fail(Code::kInvalidArgument, "doc is missing key: " + last);
    // Moved out before the erase destroys it; json_patch() needs the value for "move".
    json::Value out = std::move(*v);
    (*parent)->as_object().erase(last);
    return out;
  }
  if ((*parent)->is_array()) {
    auto& a = (*parent)->as_array();
    std::size_t idx = std::stoul(last);
    if (idx >= a.size()) return fail(Code::kInvalidArgument, "index out of range: " + last);
    json::Value out = std::move(a[idx]);
    a.erase(a.begin() + static_cast<std::ptrdiff_t>(idx));
    return out;
  }
  return fail(Code::kInvalidArgument, "doc is missing path");
}

}  // namespace

json::Value merge_patch(json::Value target, const json::Value& patch) {
  // Anything but an object, arrays included, replaces the target whole.
  if (!patch.is_object()) return patch;
  // A scalar or array cannot take members, so it is dropped and the merge starts from an empty
  // object.
  if (!target.is_object()) target = json::Object{};
  for (const auto& [k, v] : patch.as_object()) {
    if (v.is_null()) {
      target.as_object().erase(k);
    } else if (json::Value* have = target.as_object().find(k)) {
      *have = merge_patch(std::move(*have), v);
    } else {
      // Merging into an empty value instead of copying v strips nulls nested in it:
      // {"a":{"b":null,"c":1}} applied to {} gives {"a":{"c":1}}.
      target.as_object().set(k, merge_patch(json::Value(), v));
    }
  }
  return target;
}

Result<json::Value> json_patch(json::Value target, const json::Value& patch) {
  if (!patch.is_array()) return fail(Code::kInvalidArgument, "a JSON patch must be an array");
  for (const json::Value& op : patch.as_array()) {
    auto text = [&](std::string_view k) -> std::string {
      const json::Value* v = op.find(k);
      return v && v->is_string() ? v->as_string() : "";
    };
    std::string name = text("op");
    auto path = pointer(text("path"));
    if (!path) return std::unexpected(std::move(path).error());
    const json::Value* value = op.find("value");
    Result<void> r;
    // add() and remove() convert the last array index with std::stoul and let it throw; the
    // handler below turns that into an ordinary error.
    try {
      if (name == "add") {
        r = add(target, *path, value ? *value : json::Value());
      } else if (name == "remove") {
        auto gone = remove(target, *path);
        if (!gone) r = std::unexpected(std::move(gone).error());
      } else if (name == "replace") {
        // Removing first makes a missing target an error. The add then fills the gap: replacing
        // index 1 of [a,b,c] goes through [a,c] to [a,x,c]. For the last element the index equals
        // the shortened size, which add() accepts.
        auto gone = remove(target, *path);
        r = gone ? add(target, *path, value ? *value : json::Value())
                 : Result<void>(std::unexpected(std::move(gone).error()));
      } else if (name == "test") {
        auto at = walk(target, *path, path->size());
        if (!at) {
          r = std::unexpected(std::move(at).error());
        } else if (!value || !(**at == *value)) {
          r = fail(Code::kInvalidArgument, "testing value " + text("path") + " failed");
        }
      } else if (name == "move" || name == "copy") {
        auto from = pointer(text("from"));
        if (!from) return std::unexpected(std::move(from).error());
        Result<json::Value> v = json::Value();
        if (name == "move") {
          // The source is gone before the destination is resolved, so path counts in the shortened
          // array: moving /0 to /2 in [a,b,c] goes through [b,c] to [b,c,a].
          v = remove(target, *from);
        } else if (auto at = walk(target, *from, from->size()); at) {
          v = **at;
        } else {
          v = std::unexpected(std::move(at).error());
        }
        r = v ? add(target, *path, std::move(*v))
              : Result<void>(std::unexpected(std::move(v).error()));
      } else {
        r = fail(Code::kInvalidArgument, "Unexpected kind: " + name);
      }
    } catch (const std::exception&) {
      r = fail(Code::kInvalidArgument, "invalid array index in " + text("path"));
    }
    // The first failure ends the patch, and later operations do not run.
    if (!r) return std::unexpected(std::move(r).error());
  }
  return target;
}

}  // namespace velmora::kubeclient
