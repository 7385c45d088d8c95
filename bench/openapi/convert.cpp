// Writes the OpenAPI documents of every CRD file in a directory, as the
// bindings generators do: convert CRDS_DIR OUT_DIR
#include <cstdio>
#include <string>

#include "internal/crd/crd.h"
#include "platform/fs/base_path.h"

int main(int argc, char** argv) {
  using namespace velmora;
  if (argc != 3) {
    std::fprintf(stderr, "usage: convert CRDS_DIR OUT_DIR\n");
    return 2;
  }
  fs::BasePathFileSystem in{std::string(argv[1])};
  fs::BasePathFileSystem out{std::string(argv[2])};
  auto names = in.read_dir(".");
  if (!names) {
    std::fprintf(stderr, "convert: %s\n", names.error().text().c_str());
    return 1;
  }
  for (const std::string& name : *names) {
    auto data = in.read_file(name);
    if (!data) {
      std::fprintf(stderr, "convert: %s\n", data.error().text().c_str());
      return 1;
    }
    auto written = internal::crd::files_to_openapi(out, *data, name);
    if (!written) {
      std::fprintf(stderr, "convert: %s\n", written.error().text().c_str());
      return 1;
    }
  }
  return 0;
}
