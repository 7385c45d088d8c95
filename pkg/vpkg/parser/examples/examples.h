#pragma once

// The examples parser: checks that every document of an examples stream is an
// object that names its kind.

#include <memory>
#include <vector>

#include "pkg/vpkg/parser/stream.h"
#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"
#include "platform/json/value.h"

namespace velmora::vpkg::parser::examples {

struct Examples {
  std::vector<json::Value> objects;  // each an object; an empty document gives {}
};

inline Examples new_examples() { return {}; }

class Parser {
 public:
  // Parses `stream` (null: no examples) and closes it. Every error, a reader
  // error too, carries the stream's annotation. A list, a scalar or a mapping
  // without "kind" fails with kInvalidArgument.
  Result<Examples> parse(const Ctx& ctx, std::unique_ptr<ReadCloser> stream) const;
};

}  // namespace velmora::vpkg::parser::examples
