#include "platform/kube/codec.h"

#include "platform/gofmt/quote.h"

namespace velmora::kube::codec {

bool equal_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Error unknown_field_error(std::string_view key) {
  return Error(Code::kInvalidArgument, "json: unknown field " + gofmt::quote(key));
}

Error yaml_syntax_error(Error e) { return Error::wrap(std::move(e), "error converting YAML to JSON"); }

Error yaml_decode_error(Error e) {
  return Error::wrap(std::move(e), "error unmarshaling JSON: while decoding JSON");
}

}  // namespace velmora::kube::codec
