#pragma once

// Cuts a YAML stream into documents as it is read, one document in memory at a
// time: a document ends at a line beginning with "---" that is followed only by
// blanks or a comment; empty documents are not returned.

#include <optional>
#include <string>

#include "platform/errors/error.h"
#include "platform/io/io.h"

namespace velmora::vpkg::parser {

class DocumentReader {
 public:
  // Reads `in` (borrowed) 4096 bytes at a time.
  explicit DocumentReader(io::Reader& in) : in_(in) {}
  // The next document's text, or nullopt at the end of the stream. A malformed
  // separator fails with kInvalidArgument
  // ("yaml: line L: invalid Yaml document separator: <text>"); a failing read
  // with the stream's error.
  Result<std::optional<std::string>> next() { return next(std::string()); }
  // The same, the text written into `buffer` (its contents dropped), so that
  // a caller that hands buffers back reuses their memory.
  Result<std::optional<std::string>> next(std::string buffer);

 private:
  Result<bool> fill();
  io::Reader& in_;
  std::string pending_;
  bool eof_ = false;
  int line_ = 1;
};

}  // namespace velmora::vpkg::parser
