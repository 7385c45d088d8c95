#pragma once

// Field paths: texts such as "spec.velmora.compositionRef" or
// "status.conditions[0].type" that name a value inside a generic object.
//
// Grammar: plain fields joined by '.', bracketed parts "[...]" holding an
// index (an unsigned decimal that fits 32 bits) or a field name that may
// contain '.'. A ']' may be followed directly by the next part ("a[0]b" is
// "a[0].b"). Every field name loses its leading and trailing quote characters
// (' and "). There is no escape and no wildcard: "[*]" names the key "*".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"

namespace velmora::fieldpath {

enum class SegmentType : int { kField = 1, kIndex = 2 };

// One step of a path: an object key or an array position.
struct Segment {
  SegmentType type = SegmentType::kField;
  std::string field;
  std::uint64_t index = 0;

  friend bool operator==(const Segment&, const Segment&) = default;
};

using Segments = std::vector<Segment>;

// Parses a path. The empty path gives no segments. Errors (code
// kInvalidArgument) read "unexpected '.' at position 2" or "unterminated '['
// at position 1", positions being byte offsets.
Result<Segments> parse(std::string_view path);

// A bracketed part: an index when `text` is digits only (leading zeros
// allowed) with a value of at most 2^32-1, else a field named by `text` with
// its quotes trimmed.
Segment field_or_index(std::string_view text);

// A field segment named `name`, as given.
Segment field(std::string name);

// Renders segments as path text: ".name" for a field ("[name]" when the name
// is "*" or holds a '.'), "[n]" for an index, then one leading '.' dropped.
// Names are written as they are, without quotes.
std::string to_string(const Segments& segments);

}  // namespace velmora::fieldpath
