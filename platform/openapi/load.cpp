/*
 * Parses an OpenAPI document and follows the "$ref" references within it. load_json checks
 * references against the raw JSON tree, so those outside the component schemas count too, while
 * `resolve` follows a schema's chain through the decoded components. Both split and walk pointers
 * with the same helpers.
 */
#include "platform/openapi/load.h"

#include <string>
#include <vector>

#include "platform/gofmt/quote.h"
#include "platform/json/parse.h"
#include "platform/kube/codec.h"

namespace velmora::openapi {
namespace {

// The tokens of a JSON pointer ("/a/b~1c" gives "a", "b/c").
std::vector<std::string> pointer_tokens(std::string_view pointer) {
  std::vector<std::string> tokens;
  while (pointer.starts_with('/')) {
    pointer.remove_prefix(1);
    const std::size_t end = pointer.find('/');
    const std::string_view raw = pointer.substr(0, end);
    std::string token;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // Both escapes are decoded in one pass, so "~01" gives "~1" and not "/". Any other "~" is
      // kept as it is.
      if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
        token += raw[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        token += raw[i];
      }
    }
    tokens.push_back(std::move(token));
    // The rest keeps its leading "/", which the loop condition needs.
    pointer = end == std::string_view::npos ? std::string_view() : pointer.substr(end);
  }
  return tokens;
}

const json::Value* step(const json::Value* at, const std::string& token) {
  if (at->is_object()) return at->as_object().find(token);
  // Nine digits at most keep the index from overflowing, as 999999999 fits in 32 bits.
  if (!at->is_array() || token.empty() || token.size() > 9) return nullptr;
  std::size_t index = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return nullptr;
    index = index * 10 + static_cast<std::size_t>(c - '0');
  }
  return index < at->as_array().size() ? &at->as_array()[index] : nullptr;
}

// Whether the fragment reference `ref` names a place in `root`.
bool resolves(const json::Value& root, std::string_view ref) {
  if (!ref.starts_with('#')) return false;
  ref.remove_prefix(1);
  // A bare "#" names the whole document and resolves; "#name" is not a pointer and does not.
  if (!ref.empty() && !ref.starts_with('/')) return false;
  const json::Value* at = &root;
  for (const std::string& token : pointer_tokens(ref)) {
    at = step(at, token);
    if (at == nullptr) return false;
  }
  return true;
}

// The first "$ref" text in `root` that names nothing, or null.
const std::string* unresolved_ref(const json::Value& root) {
  std::vector<const json::Value*> pending{&root};
  while (!pending.empty()) {
    const json::Value* v = pending.back();
    pending.pop_back();
    if (v->is_array()) {
      for (const json::Value& item : v->as_array()) pending.push_back(&item);
    } else if (v->is_object()) {
      for (const auto& [key, member] : v->as_object()) {
        // A "$ref" that is not a string, such as a property of that name, is searched like any
        // other member.
        if (key == "$ref" && member.is_string()) {
          if (!resolves(root, member.as_string())) return &member.as_string();
        } else {
          pending.push_back(&member);
        }
      }
    }
  }
  return nullptr;
}

constexpr std::string_view kSchemasPrefix = "#/components/schemas/";
// Ends cycles such as A to B to A: up to 63 references in a row resolve, a longer chain gives
// null.
constexpr int kMaxReferenceHops = 64;

}  // namespace

Result<Document> load_json(std::string_view text) {
  auto root = json::parse(text);
  if (!root) return std::unexpected(std::move(root).error());
  auto doc = kube::decode<Document>(*root);
  if (!doc) return doc;
  if (const std::string* ref = unresolved_ref(*root)) {
    return fail(Code::kInvalidArgument, "unresolved reference " + gofmt::quote(*ref));
  }
  return doc;
}

// The view points into `schema` and must not outlive it.
std::string_view ref_of(const json::Value& schema) {
  const json::Value* ref = schema.find("$ref");
  return ref != nullptr && ref->is_string() ? std::string_view(ref->as_string())
                                            : std::string_view();
}

const json::Value* resolve(const Document& doc, const json::Value& schema) {
  const json::Value* at = &schema;
  for (int hops = 0; hops < kMaxReferenceHops; ++hops) {
    const std::string_view ref = ref_of(*at);
    if (ref.empty()) return at;
    if (!ref.starts_with(kSchemasPrefix) || !doc.components) return nullptr;
    // Starts at the prefix's last "/", so "#/components/schemas/Pod" is split as "/Pod".
    const std::vector<std::string> tokens =
        pointer_tokens(ref.substr(kSchemasPrefix.size() - 1));
    if (tokens.empty()) return nullptr;
    at = doc.components->schemas.find(tokens.front());
    // Further tokens lead inside the named schema, as in "/Pod/properties/spec".
    for (std::size_t i = 1; at != nullptr && i < tokens.size(); ++i) at = step(at, tokens[i]);
    if (at == nullptr) return nullptr;
  }
  return nullptr;
}

}  // namespace velmora::openapi
