#pragma once

// Reading YAML into the generic value model, with the semantics of Go's
// sigs.k8s.io/yaml YAMLToJSON (over gopkg.in/yaml.v2) followed by the
// Kubernetes JSON decoding:
//
// - Scalars resolve by YAML 1.1 rules: yes/no/on/off/y/n in their case
//   variants are booleans, 0123 is octal, 0x1F hex, 1_000 an integer, ~ and
//   null are null, timestamps stay strings, quoted scalars are strings, tags
//   such as !!str, !!int, !!float and !!binary apply.
// - Integers in int64 range stay integers; every other number becomes a
//   double, except that a float with an integral value in int64 range
//   becomes an integer (1.0 -> 1), as its JSON text reads back so.
// - Mapping keys become strings: 1 -> "1", true -> "true", 1.5 -> "1.5".
//   A repeated key takes its last value; "<<" merges as yaml.v2 merges.
//   Objects hold their keys in byte order (the order of the JSON text).
// - Anchors and aliases work. Alias expansion is bounded as yaml.v2 bounds it
//   ("document contains excessive aliasing"), and in addition by bytes: the
//   text copied through aliases may not exceed 16 times the input plus 16 MiB.
// - Nesting deeper than 10000 collections fails ("exceeded max depth of 10000").
//
// Errors have code kInvalidArgument and the text
// "yaml: line L, column C: <message>" with a 1-based line and column, and
// yaml.v2's message where the two readers agree on the fault ("mapping values
// are not allowed in this context", "found undefined alias",...). Callers wrap
// it as "error converting YAML to JSON: ...".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"
#include "platform/json/value.h"

namespace velmora::yaml {

// The first document of `yaml` (later documents are ignored, as yaml.v2's
// Unmarshal ignores them). Empty input, or input with only comments, is null.
Result<json::Value> parse(std::string_view yaml);

// YAMLToJSON: the JSON text of the first document, compact, keys sorted by
// bytes, floats as Go writes them (-0.0 stays "-0"). Integers past int64
// (up to uint64) are written through a double, the one place where the
// bytes can differ from Go's.
Result<std::string> to_json(std::string_view yaml);

// One document of a stream as StreamReader cuts it.
struct Document {
  std::string_view text;  // the document's lines, separator lines excluded
  int first_line = 1;     // 1-based line in the stream where `text` starts
};

// Cuts a multi-document stream as the Kubernetes YAML reader does: a document
// ends at a line that begins with "---" followed by nothing but blanks or a
// comment; any other text after "---" is an error (kInvalidArgument,
// "yaml: line L: invalid Yaml document separator: <text>"). Documents of
// white space only are returned too; empty ones are not. Borrows `stream`.
class StreamReader {
 public:
  explicit StreamReader(std::string_view stream) : rest_(stream) {}
  // The next document, or nullopt at the end of the stream.
  Result<std::optional<Document>> next();

 private:
  std::string_view rest_;
  int line_ = 1;
};

// Every document of `stream` that holds more than white space, parsed as
// parse() parses one; error lines count from the start of the stream.
Result<std::vector<json::Value>> parse_stream(std::string_view stream);

}  // namespace velmora::yaml
