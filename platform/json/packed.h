#pragma once

// A Value held as one compact byte string, for keeping many values that are
// read back later, one at a time (documents waiting for their turn): a node
// takes a byte of tag and its length, where a Value tree takes tens of bytes
// per node and an allocation per text, array and object. Unpacking gives a
// value equal to the packed one: kinds (integer or double), key order and
// duplicate keys are kept. Packing and unpacking never recurse, so any depth
// of nesting is safe. A Packed is plain data: copyable, movable, and safe to
// read from several threads at once.

#include <cstddef>
#include <string>

#include "platform/json/value.h"

namespace velmora::json {

class Packed {
 public:
  // Packs null.
  Packed();
  explicit Packed(const Value& value);

  // The value, unpacked anew on each call.
  Value unpack() const;
  // The bytes it takes, its own object aside.
  std::size_t size() const { return bytes_.size(); }

 private:
  std::string bytes_;
};

}  // namespace velmora::json
