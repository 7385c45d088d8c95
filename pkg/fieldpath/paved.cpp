#include "pkg/fieldpath/paved.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/gofmt/quote.h"
#include "platform/json/encode.h"
#include "platform/json/parse.h"

namespace velmora::fieldpath {
namespace {

// Marks the errors of reads that found nothing; is_not_found looks for it on
// the innermost cause only, so wrapping keeps the answer and nothing else
// gets it.
struct NotFound final : errors::Payload {};

std::unexpected<Error> not_found(std::string message) {
  static const auto marker = std::make_shared<const NotFound>();
  return std::unexpected(Error(Code::kNotFound, std::move(message)).with_payload(marker));
}

std::unexpected<Error> invalid(std::string message) {
  return fail(Code::kInvalidArgument, std::move(message));
}

// The rendering of the first `n` segments: the prefix named in messages.
std::string prefix(const Segments& s, std::size_t n) {
  return to_string(Segments(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n)));
}

Result<Segments> parse_path(std::string_view path) {
  auto s = parse(path);
  if (!s) return wrap(std::move(s).error(), "cannot parse path " + gofmt::quote(path));
  return s;
}

// The JSON reader refuses containers nested deeper than this.
constexpr std::size_t kMaxJSONDepth = 10000;

// The opening character of the first container, in text order, nested deeper
// than the JSON reader accepts; 0 when there is none. Iterative, so that a
// tree of any depth is measured without deep recursion.
char first_too_deep(const json::Value& root) {
  std::vector<std::pair<const json::Value*, std::size_t>> todo{{&root, 1}};
  while (!todo.empty()) {
    const auto [v, depth] = todo.back();
    todo.pop_back();
    if (v->is_array()) {
      if (depth > kMaxJSONDepth) return '[';
      const json::Array& a = v->as_array();
      for (auto it = a.rbegin(); it != a.rend(); ++it) todo.emplace_back(&*it, depth + 1);
    } else if (v->is_object()) {
      if (depth > kMaxJSONDepth) return '{';
      const json::Object& o = v->as_object();
      std::size_t first = todo.size();
      for (const auto& member : o) todo.emplace_back(&member.second, depth + 1);
      std::reverse(todo.begin() + static_cast<std::ptrdiff_t>(first), todo.end());
    }
  }
  return 0;
}

// The value as it reads back from its own JSON text, sharing nothing with it.
Result<json::Value> to_valid_json(const json::Value& value) {
  // Such a value has a JSON text, but the reader would refuse it; checking
  // first keeps the encoder from recursing that deep.
  if (const char c = first_too_deep(value)) {
    return wrap(
        Error(Code::kInvalidArgument, fmt::format("invalid character '{}' exceeded max depth", c)),
        "cannot unmarshal value from JSON");
  }
  auto text = json::encode(value);
  if (!text) return wrap(std::move(text).error(), "cannot marshal value to JSON");
  auto back = json::parse(*text);
  if (!back) return wrap(std::move(back).error(), "cannot unmarshal value from JSON");
  return back;
}

json::Value container_for(const Segment& next) {
  if (next.type == SegmentType::kIndex) return json::Array(next.index + 1);
  return json::Object();
}

void grow_for(json::Value& v, const Segment& next) {
  if (next.type != SegmentType::kIndex || !v.is_array()) return;
  json::Array& a = v.as_array();
  if (a.size() <= next.index) a.resize(next.index + 1);
}

// The child under `key` made ready for `next`: created when absent; an array
// grown to hold next's index. A present value of another kind (null too) is
// left for the next step to refuse.
json::Value& prepare_field(json::Object& object, const std::string& key, const Segment& next) {
  if (json::Value* child = object.find(key)) {
    grow_for(*child, next);
    return *child;
  }
  object.append(key, container_for(next));
  return *object.find(key);
}

// The element made ready for `next`: a null replaced by a new container, an
// array grown to hold next's index.
json::Value& prepare_element(json::Array& array, std::size_t index, const Segment& next) {
  json::Value& element = array[index];
  if (element.is_null()) {
    element = container_for(next);
  } else {
    grow_for(element, next);
  }
  return element;
}

Result<void> delete_in(json::Value& container, const Segment& last) {
  if (last.type == SegmentType::kField) {
    if (!container.is_object()) return invalid("not an object");
    container.as_object().erase(last.field);
    return {};
  }
  if (!container.is_array()) return invalid("not an array");
  json::Array& a = container.as_array();
  if (last.index < a.size()) a.erase(a.begin() + static_cast<std::ptrdiff_t>(last.index));
  return {};
}

}  // namespace

namespace detail {

void keep_exact_keys(const kube::codec::ValueOps& ops, json::Value& v) {
  using kube::codec::Shape;
  switch (ops.shape) {
    case Shape::kScalar:
      return;
    case Shape::kOptional:
      keep_exact_keys(ops.element(), v);
      return;
    case Shape::kList:
      if (!v.is_array()) return;
      for (json::Value& item : v.as_array()) keep_exact_keys(ops.element(), item);
      return;
    case Shape::kMap:
      if (!v.is_object()) return;
      for (auto& entry : v.as_object()) keep_exact_keys(ops.element(), entry.second);
      return;
    case Shape::kRecord:
      break;
  }
  if (!v.is_object()) return;
  const kube::codec::RecordInfo& info = ops.record();
  json::Object kept;
  for (auto& [key, value] : v.as_object()) {
    const auto field = std::find_if(info.fields.begin(), info.fields.end(), [&](const auto& f) {
      return !f.memory_only && f.key == key;
    });
    if (field == info.fields.end()) continue;
    keep_exact_keys(*field->ops, value);
    kept.append(key, std::move(value));
  }
  v = std::move(kept);
}

}  // namespace detail

bool is_not_found(const Error& e) {
  return dynamic_cast<const NotFound*>(errors::cause(e).payload()) != nullptr;
}

Paved pave(json::Value& object) { return Paved(&object); }

Result<const json::Value*> Paved::find(std::string_view path) const {
  static const json::Value kNull;
  auto parsed = parse_path(path);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  const Segments& s = *parsed;
  if (s.empty()) return &kNull;
  const json::Value* at = object_;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const Segment& seg = s[i];
    if (seg.type == SegmentType::kField) {
      if (at->is_null()) return not_found(prefix(s, i) + ": expected map, got nil");
      if (!at->is_object()) return invalid(prefix(s, i) + ": not an object");
      at = at->as_object().find(seg.field);
      if (!at) return not_found(prefix(s, i + 1) + ": no such field");
    } else {
      if (!at->is_array()) return invalid(prefix(s, i) + ": not an array");
      if (seg.index >= at->as_array().size()) {
        return not_found(prefix(s, i + 1) + ": no such element");
      }
      at = &at->as_array()[seg.index];
    }
  }
  return at;
}

Result<json::Value> Paved::get_value(std::string_view path) const {
  auto v = find(path);
  if (!v) return std::unexpected(std::move(v).error());
  return **v;
}

Result<std::string> Paved::get_string(std::string_view path) const {
  auto v = find(path);
  if (!v) return std::unexpected(std::move(v).error());
  if (!(*v)->is_string()) return invalid(std::string(path) + ": not a string");
  return (*v)->as_string();
}

Result<void> Paved::decode_json_form(const json::Value& v, void* out,
                                     Result<void> (*decode)(json::Value&, void*)) {
  auto form = to_valid_json(v);
  if (!form) return std::unexpected(std::move(form).error());
  if (auto r = decode(*form, out); !r) {
    return wrap(std::move(r).error(), "cannot unmarshal value from JSON");
  }
  return {};
}

Result<void> Paved::set_value(std::string_view path, const json::Value& value) {
  auto parsed = parse_path(path);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  auto valid = to_valid_json(value);
  if (!valid) return std::unexpected(std::move(valid).error());
  const Segments& s = *parsed;
  for (const Segment& seg : s) {
    if (seg.type == SegmentType::kIndex && seg.index > kMaxFieldPathIndex) {
      return invalid(fmt::format("index {} is greater than max allowed index {}", seg.index,
                                 kMaxFieldPathIndex));
    }
  }
  json::Value* at = object_;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const Segment& seg = s[i];
    const bool last = i + 1 == s.size();
    if (seg.type == SegmentType::kField) {
      if (!at->is_object()) return invalid(prefix(s, i) + " is not an object");
      json::Object& object = at->as_object();
      if (last) {
        object.set(seg.field, std::move(*valid));
        return {};
      }
      at = &prepare_field(object, seg.field, s[i + 1]);
    } else {
      if (!at->is_array()) return invalid(prefix(s, i) + " is not an array");
      json::Array& array = at->as_array();
      // Every array below the root was grown for this index by the step
      // before; only an array at the root can be too short.
      if (array.size() <= seg.index) array.resize(seg.index + 1);
      if (last) {
        array[seg.index] = std::move(*valid);
        return {};
      }
      at = &prepare_element(array, seg.index, s[i + 1]);
    }
  }
  return {};
}

Result<void> Paved::delete_field(std::string_view path) {
  auto parsed = parse_path(path);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  const Segments& s = *parsed;
  if (s.empty()) return {};
  json::Value* at = object_;
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    const Segment& seg = s[i];
    if (seg.type == SegmentType::kField) {
      if (!at->is_object()) return invalid(prefix(s, i) + " is not an object");
      at = at->as_object().find(seg.field);
      if (!at) return {};
    } else {
      if (!at->is_array()) return invalid(prefix(s, i) + " is not an array");
      if (seg.index >= at->as_array().size()) return {};
      at = &at->as_array()[seg.index];
    }
  }
  if (auto r = delete_in(*at, s.back()); !r) {
    return wrap(std::move(r).error(), "cannot delete " + to_string(s));
  }
  return {};
}

}  // namespace velmora::fieldpath
