/*
 * Turns JSON values into Struct content: to_struct() wraps its object as a value,
 * to_struct_value() converts that in place, and check_utf8() tests the keys and texts met on the
 * way, the first failure ending the walk.
 */
#include "proto/protobuf/struct.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/gofmt/quote.h"
#include "platform/gofmt/utf8.h"

namespace velmora::proto::protobuf {
Result<void> check_utf8(std::string_view text) {
  if (gofmt::valid_utf8(text)) return {};
  return fail(Code::kInvalidArgument, "invalid UTF-8 in string: " + gofmt::quote(text));
}

Result<void> to_struct_value(json::Value& value) {
  // Each entry is a value and the key it sits under (null for list items and
  // the root), taken in document order.
  std::vector<std::pair<const std::string*, json::Value*>> pending{{nullptr, &value}};
  while (!pending.empty()) {
    auto [key, v] = pending.back();
    pending.pop_back();
    if (key) {
      if (auto r = check_utf8(*key); !r) return r;
    }
    // Children are pushed above this mark and then reversed, since the stack pops from its end:
    // for {"a":[1],"b":2}, a and its 1 are handled before b.
    const std::size_t first = pending.size();
    switch (v->kind()) {
      case json::Kind::kInt:
        *v = static_cast<double>(v->as_int());
        break;
      case json::Kind::kString:
        if (auto r = check_utf8(v->as_string()); !r) return r;
        break;
      case json::Kind::kArray:
        for (json::Value& item : v->as_array()) pending.emplace_back(nullptr, &item);
        break;
      case json::Kind::kObject:
        for (auto& [k, member] : v->as_object()) pending.emplace_back(&k, &member);
        break;
      default:
        break;
    }
    std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(first), pending.end());
  }
  return {};
}

Result<Struct> to_struct(json::Object object) {
  // The conversion works on a local value, so a failure midway discards the partly converted
  // members with it.
  json::Value v(std::move(object));
  if (auto r = to_struct_value(v); !r) return std::unexpected(std::move(r).error());
  return Struct{std::move(v.as_object())};
}

}  // namespace velmora::proto::protobuf
