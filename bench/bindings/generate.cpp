// Writes the bindings of one language for a directory of CRD and VRD files
// or of OpenAPI documents, as the schema manager would get them:
// generate go|json crd|openapi IN_DIR OUT_DIR
// and, to give the JSON Schema benchmark its input, the OpenAPI documents of
// the CRDs as JSON files: generate documents crd IN_DIR OUT_DIR
#include <cstdio>
#include <string>

#include "internal/filesystem/filesystem.h"
#include "internal/schemas/generator/generator.h"
#include "platform/fs/base_path.h"
#include "platform/kube/codec.h"

namespace {

class NoRunner final : public velmora::internal::schemas::runner::SchemaRunner {
 public:
  velmora::Result<void> generate(const velmora::Ctx&, velmora::fs::FileSystem&, std::string_view,
                                 std::string_view, std::string_view, const std::vector<std::string>&,
                                 const std::vector<velmora::internal::schemas::runner::Option>&) override {
    return velmora::fail(velmora::Code::kInternal, "no tool runs here");
  }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora;
  if (argc != 5) {
    std::fprintf(stderr, "usage: generate go|json crd|openapi IN_DIR OUT_DIR\n");
    return 2;
  }
  const std::string language = argv[1], mode = argv[2];
  if (language == "documents") {
    fs::BasePathFileSystem in{std::string(argv[3])};
    fs::BasePathFileSystem out{std::string(argv[4])};
    auto docs = internal::schemas::generator::go_collect_openapis(in);
    if (!docs) {
      std::fprintf(stderr, "generate: %s\n", docs.error().text().c_str());
      return 1;
    }
    for (const auto& d : *docs) {
      // Whole, as the CRD tooling gives it: the vendored schemas beside its own.
      openapi::Document whole = d.spec;
      if (!whole.components) whole.components.emplace();
      for (const auto& [name, schema] : d.vendored->entries()) {
        whole.components->schemas.entries().emplace(name, schema);
      }
      auto text = kube::encode_json(whole);
      const std::string name = d.crd->metadata.name + "_" + d.version + ".json";
      if (!text || !out.write_file(name, *text, 0644)) {
        std::fprintf(stderr, "generate: cannot write %s\n", name.c_str());
        return 1;
      }
    }
    return 0;
  }
  auto generator = language == "go" ? internal::schemas::generator::new_go_generator()
                                    : internal::schemas::generator::new_json_generator();
  fs::BasePathFileSystem in{std::string(argv[3])};
  fs::BasePathFileSystem out{std::string(argv[4])};
  NoRunner runner;
  auto got = mode == "crd" ? generator->generate_from_crd(Ctx{}, in, runner)
                           : generator->generate_from_openapi(Ctx{}, in, runner);
  if (!got) {
    std::fprintf(stderr, "generate: %s\n", got.error().text().c_str());
    return 1;
  }
  if (!*got) return 0;
  if (auto r = internal::filesystem::copy_files_between_fs(**got, out); !r) {
    std::fprintf(stderr, "generate: %s\n", r.error().text().c_str());
    return 1;
  }
  return 0;
}
