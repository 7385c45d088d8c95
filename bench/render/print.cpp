// What a composite render does with the engine's answer: decode the
// response, take the objects out, set the condition times, sort the composed
// resources by name and print the YAML stream.
//   render_bench_print response.bin > stream.yaml

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "internal/render/conditions.h"
#include "internal/render/response.h"
#include "platform/yaml/emitter.h"
#include "proto/codec/codec.h"

namespace render = velmora::render;

namespace {

// Turns a binary render response into a YAML stream on standard output. The response is decoded,
// its composite output is parsed into objects, and their condition times are replaced before
// anything is printed. Composed resources are then sorted by the name in their annotation and
// follow the composite resource. The text is collected in one string and written at the end, so a
// failure on the way leaves standard output empty.
int fail(const std::string& why) {
  std::fprintf(stderr, "render_bench_print: %s\n", why.c_str());
  return 1;
}

// A resource without the annotation gets an empty name and so sorts before the named ones. The
// annotations stay in a local variable because the found pointer refers into them.
std::string resource_name(const velmora::resource::unstructured::composed::Unstructured& r) {
  const auto annotations = r.get_unstructured().get_annotations();
  const std::string* name = annotations.find("velmora.io/composition-resource-name");
  return name ? *name : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return fail("usage: render_bench_print RESPONSE");
  std::ifstream in(argv[1], std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto response = velmora::proto::codec::unmarshal_response(bytes);
  if (!response) return fail(response.error().text());
  const auto* output = response->get_composite();
  if (!output) return fail("render response does not contain a composite output");
  auto parsed = render::parse_composite_response(*output);
  if (!parsed) return fail(parsed.error().text());
  if (auto r = render::replace_condition_timestamps(parsed->composite_resource); !r) {
    return fail(r.error().text());
  }
  for (auto& c : parsed->composed_resources) {
    if (auto r = render::replace_condition_timestamps(c); !r) return fail(r.error().text());
  }
  // The stable sort keeps resources with equal or missing names in the order of the response.
  std::stable_sort(parsed->composed_resources.begin(), parsed->composed_resources.end(),
                   [](const auto& a, const auto& b) { return resource_name(a) < resource_name(b); });
  std::string out = "---\n";
  if (auto r = velmora::yaml::emit_to(out, parsed->composite_resource.get_unstructured().value());
      !r) {
    return fail(r.error().text());
  }
  for (const auto& c : parsed->composed_resources) {
    // Each document opens with its own separator, so the stream has one more separator than
    // composed resources.
    out += "---\n";
    if (auto r = velmora::yaml::emit_to(out, c.get_unstructured().value()); !r) {
      return fail(r.error().text());
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
