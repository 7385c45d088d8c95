#pragma once

// The events the readers build values from, whichever scanner produced them.

#include <cstdint>
#include <string_view>

namespace velmora::yaml::internal {

// A 1-based line and column, columns counted in runes.
struct Position {
  int line = 1;
  int column = 1;
};

// One parser event; its texts are borrowed from the source that produced it.
struct Event {
  enum Kind : std::uint8_t {
    kEnd,  // the stream ended, or the source failed or gave up
    kDocumentStart,
    kDocumentEnd,
    kScalar,
    kSequenceStart,
    kSequenceEnd,
    kMappingStart,
    kMappingEnd,
    kAlias,
  };
  Kind kind = kEnd;
  bool plain = false;     // a scalar in plain style
  bool implicit = false;  // a plain scalar without a tag, or with the tag "!"
  bool version = false;   // a document start after a %YAML directive
  int major = 0, minor = 0;
  Position at;  // where the node starts: its anchor, tag, '*' or quote
  std::string_view value, tag, anchor;
};

}  // namespace velmora::yaml::internal
