// The render request of a composite render, as `composition render` hands it
// to the core engine, for the benchmark's runs of the engine alone.
//   render_bench_request VR COMPOSITION NAME=ADDRESS... > request.bin

#include <cstdio>
#include <string>

#include "internal/render/inputs.h"
#include "internal/render/request.h"
#include "platform/fs/filesystem.h"
#include "proto/codec/codec.h"

namespace render = velmora::render;

namespace {

int fail(const std::string& why) {
  std::fprintf(stderr, "render_bench_request: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return fail("usage: render_bench_request VR COMPOSITION NAME=ADDRESS...");
  auto fs = velmora::fs::new_os_filesystem();
  auto vr = render::load_composite_resource(*fs, argv[1]);
  if (!vr) return fail(vr.error().text());
  auto comp = render::load_composition(*fs, argv[2]);
  if (!comp) return fail(comp.error().text());
  render::CompositeRenderInputs inputs;
  inputs.composite_resource = std::move(*vr);
  inputs.composition = std::move(*comp);
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto eq = arg.find('=');
    if (eq == std::string::npos) return fail("not NAME=ADDRESS: " + arg);
    inputs.functions[arg.substr(0, eq)] = arg.substr(eq + 1);
  }
  auto request = render::build_composite_request(inputs);
  if (!request) return fail(request.error().text());
  auto bytes = velmora::proto::codec::marshal(*request);
  if (!bytes) return fail(bytes.error().text());
  std::fwrite(bytes->data(), 1, bytes->size(), stdout);
  return 0;
}
