// Peak memory of loading one manifest file, read whole into documents before
// they are decoded, or decoded as they are read (the file loader):
//   validate_bench_load_memory documents|loader FILE
// prints the objects loaded, the peak resident size and its ratio to the
// file's size.

#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "internal/load/load.h"
#include "platform/io/io.h"

namespace load = velmora::internal::load;

// A file read in the chunks the caller asks for.
class FileReader final : public velmora::io::Reader {
 public:
  explicit FileReader(const std::string& path) : f_(std::fopen(path.c_str(), "rb")) {}
  ~FileReader() override {
    if (f_) std::fclose(f_);
  }
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  velmora::Result<std::size_t> read(std::span<char> buf) override {
    return std::fread(buf.data(), 1, buf.size(), f_);
  }

 private:
  std::FILE* f_;
};

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s documents|loader FILE\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1], path = argv[2];
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    std::perror(path.c_str());
    return 1;
  }
  std::size_t objects = 0;
  if (mode == "documents") {
    FileReader reader(path);
    auto docs = load::yaml_stream(reader);
    if (!docs) return std::fprintf(stderr, "%s\n", docs.error().text().c_str()), 1;
    auto objs = load::to_objects(*docs);
    if (!objs) return std::fprintf(stderr, "%s\n", objs.error().text().c_str()), 1;
    objects = objs->size();
  } else {
    load::FileLoader loader(path);
    auto objs = loader.load();
    if (!objs) return std::fprintf(stderr, "%s\n", objs.error().text().c_str()), 1;
    objects = objs->size();
  }
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  const double peak = static_cast<double>(ru.ru_maxrss) * 1024;
  std::printf("%s: %zu objects, peak %.0f MB, %.1f bytes per input byte\n", mode.c_str(), objects,
              peak / 1e6, peak / static_cast<double>(st.st_size));
  return 0;
}
