#include "proto/fn/resource/resource.h"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "platform/gofmt/utf8.h"
#include "platform/json/type_error.h"

namespace velmora::proto::fn::resource {
namespace {

// A text as Go's JSON encoder writes it and reads it back: each byte of
// invalid UTF-8 becomes U+FFFD.
void coerce_utf8(std::string& s) {
  if (gofmt::valid_utf8(s)) return;
  std::string out;
  out.reserve(s.size() + 8);
  std::string_view rest(s);
  while (!rest.empty()) {
    const gofmt::DecodedRune r = gofmt::decode_rune(rest);
    gofmt::append_rune(out, r.rune);
    rest.remove_prefix(r.size);
  }
  s = std::move(out);
}

Result<void> check_number(double d) {
  if (std::isfinite(d)) return {};
  return fail(Code::kInvalidArgument, std::string("json: unsupported value: ") +
                                          (std::isnan(d) ? "NaN" : d > 0 ? "+Inf" : "-Inf"));
}

// A double as its JSON text reads back: Go writes an integral value below 1e21
// in magnitude without a point or an exponent, and such a literal within int64
// reads as an integer.
json::Value reread(double d) {
  constexpr double kTwo63 = 9223372036854775808.0;
  if (d == std::trunc(d) && std::fabs(d) < 1e21 && d >= -kTwo63 && d < kTwo63) {
    return static_cast<std::int64_t>(d);
  }
  return d;
}

enum class Numbers { kToDouble, kReread };

// Walks `v` in place without recursion: texts and keys coerced to valid
// UTF-8, numbers checked and turned into doubles or reread.
Result<void> json_form(json::Value& v, Numbers numbers) {
  std::vector<json::Value*> pending{&v};
  while (!pending.empty()) {
    json::Value& at = *pending.back();
    pending.pop_back();
    switch (at.kind()) {
      case json::Kind::kInt:
        if (numbers == Numbers::kToDouble) at = static_cast<double>(at.as_int());
        break;
      case json::Kind::kDouble:
        if (auto r = check_number(at.as_double()); !r) return r;
        if (numbers == Numbers::kReread) at = reread(at.as_double());
        break;
      case json::Kind::kString:
        coerce_utf8(at.as_string());
        break;
      case json::Kind::kArray:
        for (json::Value& item : at.as_array()) pending.push_back(&item);
        break;
      case json::Kind::kObject: {
        json::Object& o = at.as_object();
        bool valid_keys = true;
        for (const auto& member : o) valid_keys = valid_keys && gofmt::valid_utf8(member.first);
        if (!valid_keys) {
          // Coerced keys may collide; the JSON reader keeps the first position
          // and the last value of a repeated key.
          json::Object rebuilt;
          for (auto& [key, member] : o) {
            std::string k = key;
            coerce_utf8(k);
            rebuilt.set(std::move(k), std::move(member));
          }
          o = std::move(rebuilt);
        }
        for (auto& member : o) pending.push_back(&member.second);
        break;
      }
      default:
        break;
    }
  }
  return {};
}

}  // namespace

Result<Struct> struct_from_json(json::Value form) {
  if (!form.is_object()) {
    return fail(Code::kInvalidArgument,
                "cannot read a Struct from a JSON " + std::string(json::kind_word(form)));
  }
  if (auto r = json_form(form, Numbers::kToDouble); !r)
    return std::unexpected(std::move(r).error());
  return Struct{std::move(form.as_object())};
}

namespace detail {

Result<Struct> struct_from_content(json::Value content, std::string_view type) {
  if (!content.is_object()) {
    return fail(Code::kInvalidArgument, "cannot create new Struct from " + std::string(type) +
                                            ": content is not an object");
  }
  auto s = protobuf::to_struct(std::move(content.as_object()));
  if (!s) return wrap(std::move(s).error(), "cannot create new Struct from " + std::string(type));
  return s;
}

Result<json::Value> struct_json_form(const Struct& s) {
  json::Value form(s.fields);
  if (auto r = json_form(form, Numbers::kReread); !r) {
    return wrap(std::move(r).error(), "cannot marshal " + type_name<Struct>() + " to JSON");
  }
  return form;
}

}  // namespace detail
}  // namespace velmora::proto::fn::resource
