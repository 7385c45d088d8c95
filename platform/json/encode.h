#pragma once

// Writing the generic value model as JSON text, byte for byte as Go's
// encoding/json writes the same value (json.Marshal, json.MarshalIndent, an
// Encoder with SetEscapeHTML(false)), plus the spaced one-line object form of
// the debug console logger.

#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/error.h"
#include "platform/json/value.h"

namespace velmora::json {

struct EncodeOptions {
  // Write object members sorted by key bytes, as Go writes a
  // map[string]interface{}. Off by default: members keep their order, as Go
  // writes a struct, so typed records and the logger pass their order through.
  bool sort_keys = false;
  // Escape '<', '>' and '&' as \u003c, \u003e and \u0026 (json.Marshal does;
  // an Encoder with SetEscapeHTML(false) does not). U+2028 and U+2029 are
  // escaped either way, invalid UTF-8 always becomes \ufffd.
  bool escape_html = true;
  // When set, json.MarshalIndent's layout: every element on its own line that
  // starts with `prefix` and one `indent` per level, "key": value, empty
  // objects and arrays as {} and []. The first line carries no prefix. An
  // empty indent still breaks lines, as in Go.
  std::optional<std::string> indent;
  std::string prefix;
  // The logger's form: the outermost object written as {"key": value, "k2": v}
  // (a blank after each colon and comma). Values nested inside it are written
  // compactly, as the structured logger's console encoder writes a nested value
  // with Go's json (so {"a": {"b":1}, "c": [1,2]}). Ignored when `indent` is set
  // or the value is not an object.
  bool spaced = false;
};

// The JSON text of `v`. Doubles are written as Go writes a float64: the
// shortest text that reads back exactly, in exponent form below 1e-6 and from
// 1e21 on ("1e-7", "1e+21"), -0 as "-0", integral values without a point
// ("100"). NaN and infinities fail with kInvalidArgument and Go's
// "json: unsupported value: NaN" ("+Inf", "-Inf").
Result<std::string> encode(const Value& v, const EncodeOptions& options = {});
// The same, appended to `out`; on failure `out` is left as it was.
Result<void> encode_to(std::string& out, const Value& v, const EncodeOptions& options = {});

// Appends `s` as a JSON string literal, as Go's encoder writes a string: the
// quote, the backslash, \n, \r and \t with a backslash, other control
// characters as \u00XX, invalid UTF-8 bytes as \ufffd, U+2028 and U+2029
// escaped, and '<' '>' '&' escaped when `escape_html`.
void append_string(std::string& out, std::string_view s, bool escape_html = true);

}  // namespace velmora::json
