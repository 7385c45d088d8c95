/*
 * Compares the text with twelve exact spellings, so other capitalisations such as "tRUE" and texts
 * with surrounding spaces end in the error that quotes the input.
 */
#include "platform/gofmt/parse_bool.h"

#include <string>

#include "platform/gofmt/quote.h"

namespace velmora::gofmt {

Result<bool> parse_bool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return false;
  return fail(Code::kInvalidArgument,
              "strconv.ParseBool: parsing " + quote(s) + ": invalid syntax");
}

}  // namespace velmora::gofmt
