// Writes a directory tree of YAML-like text files for the layer benchmark:
// gen_tree DIR MEGABYTES (files of about 20 KiB in 50 directories).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

// Writes numbered files of random key and value lines until the requested size is reached; the
// fixed seed gives the same contents on each run with the same size.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: gen_tree DIR MEGABYTES\n");
    return 2;
  }
  const std::filesystem::path root = argv[1];
  const long total = std::atol(argv[2]) * 1024L * 1024L;
  std::mt19937 rng(1);
  const char* words[] = {"apiVersion", "kind", "metadata", "name", "spec", "properties",
                         "type", "string", "object", "description", "openAPIV3Schema"};
  long written = 0;
  // The size is checked before each file, so the total can pass the limit by up to one file.
  for (int i = 0; written < total; ++i) {
    const auto dir = root / ("group-" + std::to_string(i % 50));
    std::filesystem::create_directories(dir);
    std::string doc;
    // The last line is kept whole, so a file ends at or slightly above 20480 bytes.
    while (doc.size() < 20 * 1024) {
      doc.append(std::string(2 * (rng() % 8), ' '));
      doc.append(words[rng() % 11]);
      doc.append(": ");
      doc.append(words[rng() % 11]);
      doc.append(std::to_string(rng() % 1000));
      doc.push_back('\n');
    }
    std::ofstream(dir / ("crd-" + std::to_string(i) + ".yaml"), std::ios::binary) << doc;
    written += static_cast<long>(doc.size());
  }
  return 0;
}
