// Reads a YAML stream, parses every document and writes the stream again, as
// the reference program's "-in yaml-stream -out yaml" mode does.
//
//   yaml_bench_roundtrip FILE > out.yaml

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "platform/heap/heap.h"
#include "platform/yaml/emitter.h"
#include "platform/yaml/reader.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: yaml_bench_roundtrip FILE\n";
    return 2;
  }
  velmora::heap::start_work();
  std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
  std::string text(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  auto docs = velmora::yaml::parse_stream(text);
  if (!docs) {
    std::cerr << docs.error().text() << "\n";
    return 1;
  }
  auto out = velmora::yaml::emit_stream(*docs);
  if (!out) {
    std::cerr << out.error().text() << "\n";
    return 1;
  }
  std::fwrite(out->data(), 1, out->size(), stdout);
  return 0;
}
