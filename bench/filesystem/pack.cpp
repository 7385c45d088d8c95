// Packs a host directory into an uncompressed tar archive as the function
// builds do (prefix "/src", links followed from the directory), and writes it
// to standard output: pack DIR > archive.tar
#include <unistd.h>

#include <cstdio>
#include <string>

#include "internal/filesystem/filesystem.h"

int main(int argc, char** argv) {
  using namespace velmora;
  if (argc != 2) {
    std::fprintf(stderr, "usage: pack DIR > archive.tar\n");
    return 2;
  }
  fs::BasePathFileSystem tree{std::string(argv[1])};
  auto archive = internal::filesystem::fs_to_tar(tree, "/src", {.symlink_base_path = argv[1]});
  if (!archive) {
    std::fprintf(stderr, "pack: %s\n", archive.error().text().c_str());
    return 1;
  }
  std::string_view rest = *archive;
  while (!rest.empty()) {
    const ssize_t n = ::write(1, rest.data(), rest.size());
    if (n <= 0) return 1;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}
