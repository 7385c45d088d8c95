#pragma once

// Label selectors in their text form: "a=b", "a==b", "a!=b", "a in (x,y)",
// "a notin (x)", "a", "!a", joined by commas, all of which must hold.

#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"
#include "platform/kube/field.h"

namespace velmora::kubeclient {

class Selector {
 public:
  // Fails with kInvalidArgument on malformed text. The empty text selects everything.
  static Result<Selector> parse(std::string_view text);
  bool matches(const kube::Map<std::string>& labels) const;
  bool empty() const { return terms_.empty(); }

 private:
  enum class Op { kEquals, kNotEquals, kIn, kNotIn, kExists, kNotExists };
  struct Term {
    std::string key;
    Op op;
    std::vector<std::string> values;
  };
  std::vector<Term> terms_;
};

}  // namespace velmora::kubeclient
