/*
 * Gathers context bytes from files and inline texts, then turns them into values in a separate
 * step. Both steps stop at the first failure with an error that names the key, so a caller never
 * receives a partly filled map.
 */
#include "internal/render/context_data.h"

#include "platform/gofmt/quote.h"
#include "platform/kube/codec.h"
#include "platform/yaml/reader.h"

namespace velmora::render {

Result<RawContextData> build_context_data(const fs::FileSystem& fs,
                                          const std::map<std::string, std::string>& files,
                                          const std::map<std::string, std::string>& values) {
  RawContextData data;
  for (const auto& [key, path] : files) {
    auto bytes = fs.read_file(path);
    if (!bytes) {
      return wrap(std::move(bytes).error(),
                  "cannot read context value for key " + gofmt::quote(key));
    }
    data[key] = std::move(*bytes);
  }
  // Must follow the files for the inline text to win. A file whose key is overridden is still
  // read, so it fails the build if it cannot be.
  for (const auto& [key, text] : values) data[key] = text;
  return data;
}

Result<ContextData> parse_context_data(const RawContextData& data) {
  ContextData parsed;
  for (const auto& [key, bytes] : data) {
    auto v = yaml::parse(bytes);
    if (!v) {
      return wrap(kube::codec::yaml_syntax_error(std::move(v).error()),
                  "cannot unmarshal context value for key " + gofmt::quote(key));
    }
    parsed.emplace(key, std::move(*v));
  }
  return parsed;
}

}  // namespace velmora::render
