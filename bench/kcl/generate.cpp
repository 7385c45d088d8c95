// KCL schemas of every OpenAPI document in a directory, written in the
// process as the KCL generator does: generate DOCS_DIR OUT_DIR. With
// "--floor" first it only reads each document, parses it and writes it back
// (the least any generator over these documents does).
#include <cstdio>
#include <string>

#include "internal/filesystem/filesystem.h"
#include "internal/kcl/kcl.h"
#include "platform/fs/base_path.h"
#include "platform/json/encode.h"
#include "platform/json/parse.h"

namespace {

using namespace velmora;

int failed(const Error& e) {
  std::fprintf(stderr, "generate: %s\n", e.text().c_str());
  return 1;
}

Result<void> floor(const fs::FileSystem& in, fs::FileSystem& out) {
  auto names = in.read_dir(".");
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    auto data = in.read_file(name);
    if (!data) return std::unexpected(data.error());
    auto doc = json::parse(*data);
    if (!doc) return std::unexpected(doc.error());
    auto text = json::encode(*doc);
    if (!text) return std::unexpected(text.error());
    if (auto r = out.write_file(name, *text, 0644); !r) return r;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const bool only_floor = argc == 4 && std::string(argv[1]) == "--floor";
  if (argc != 3 && !only_floor) {
    std::fprintf(stderr, "usage: generate [--floor] DOCS_DIR OUT_DIR\n");
    return 2;
  }
  fs::BasePathFileSystem in{std::string(argv[argc - 2])};
  fs::BasePathFileSystem out{std::string(argv[argc - 1])};
  if (only_floor) {
    auto r = floor(in, out);
    return r ? 0 : failed(r.error());
  }
  auto result = internal::kcl::schemas_from_openapi(in);
  if (!result) return failed(result.error());
  if (*result == nullptr) return 0;
  auto r = internal::filesystem::copy_files_between_fs(**result, out);
  return r ? 0 : failed(r.error());
}
