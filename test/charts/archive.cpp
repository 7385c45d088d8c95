/*
 * Builds the archive in memory: tar entries pass through the gzip writer into a string.
 */
#include "test/charts/archive.h"

#include "platform/io/io.h"
#include "platform/tar/gzip.h"
#include "platform/tar/tar.h"

namespace velmora::test {

std::string chart_archive(const std::string& dir, const std::map<std::string, std::string>& files) {
  std::string out;
  io::StringWriter sink(out);
  auto gz = tar::new_gzip_writer(sink, tar::kDefaultCompression);
  tar::Writer tw(*gz);
  // The map yields names in sorted order. Afterwards tar closes before gzip, since its ending must
  // still be compressed.
  for (const auto& [name, content] : files) {
    (void)tw.write_header({.name = dir + "/" + name, .size = static_cast<std::int64_t>(content.size())});
    (void)tw.write(content);
  }
  (void)tw.close();
  (void)gz->close();
  return out;
}

}  // namespace velmora::test
