#pragma once

// The binding generators: each turns the documents of one schema source into
// the files of one language. The schema manager runs every generator of a
// project on each source at once and places what a generator returns under
// the schemas directory's <language>/ (the content of its `models` directory
// when it has one, else its whole tree), paths kept as they are.

#include <memory>
#include <string>
#include <vector>

#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"
#include "platform/fs/filesystem.h"
#include "internal/crd/crd.h"
#include "internal/schemas/runner/runner.h"

namespace velmora::internal::schemas::generator {

class Interface {
 public:
  virtual ~Interface() = default;
  // The files for `documents`, a tree holding CRD and VRD YAML files at any
  // depth; null and no error when it holds nothing this language is made from.
  virtual Result<std::unique_ptr<fs::FileSystem>> generate_from_crd(
      const Ctx& ctx, const fs::FileSystem& documents, runner::SchemaRunner& runner) const = 0;
  // The same for a tree of OpenAPI v3 documents in JSON.
  virtual Result<std::unique_ptr<fs::FileSystem>> generate_from_openapi(
      const Ctx& ctx, const fs::FileSystem& documents, runner::SchemaRunner& runner) const = 0;
  // The name of the language's directory.
  virtual std::string language() const = 0;

  // What besides the documents decides the output of a generator that runs a
  // tool image: the image as the generator names it (before image-config
  // rewrites), the command it runs there and the settings of its own work
  // around the run. An empty image: the generator works in the process.
  struct Recipe {
    std::string image;
    std::vector<std::string> command;
    std::string settings;
  };
  virtual Recipe recipe() const { return {}; }
};

// The generator of KCL schemas ("kcl"). CRDs and VRDs go through the KCL
// tool image run by `runner`; OpenAPI documents are written in the process.
// Safe to call from several threads at once.
std::unique_ptr<Interface> new_kcl_generator();

// The generator of Python models ("python"): one package, `models`, made by
// the Python model generator image run by `runner`, laid out by API group,
// kind and version. Safe to call from several threads at once.
std::unique_ptr<Interface> new_python_generator();

// The generator of Go bindings ("go"): one Go module, dev.velmora.io/models,
// with one package per API group and version. Works in the process; the
// runner is not used. Safe to call from several threads at once.
std::unique_ptr<Interface> new_go_generator();

// The generator of JSON Schema files ("json"), one per component schema.
// Works in the process; the runner is not used. Safe to call at once.
std::unique_ptr<Interface> new_json_generator();

// One OpenAPI document made from a CRD version: the CRD it came from (one
// copy shared by the documents of its versions, without the versions'
// schemas, which the documents hold), the version's name and the document. The document leaves out
// the vendored component schemas (object metadata and the rest), which are the same in every
// document: `vendored` points at them (crd::vendored_components(), never null once collected). The
// whole document is those with `spec`'s own components over them.
struct GoOpenAPI {
  std::shared_ptr<const crd::CustomResourceDefinition> crd;
  std::string version;
  openapi::Document spec;
  const kube::Map<json::Value>* vendored = nullptr;
};

// The component schemas of `doc` in the order in which they make up the
// whole document: the vendored ones, then the document's own.
std::vector<const kube::Map<json::Value>*> component_layers(const GoOpenAPI& doc);

// The documents of every CRD in `fs` and of the CRDs each VRD stands for, one
// per version, in walk order. Only files whose extension is exactly ".yaml"
// or ".yml" are read; files of other kinds are passed over. Fails with
// "failed to read file <path quoted>", "failed to parse file <path quoted>",
// "failed to unmarshal CRD file <path quoted>" around the cause, or with the
// conversion's own error.
Result<std::vector<GoOpenAPI>> go_collect_openapis(const fs::FileSystem& fs);

}  // namespace velmora::internal::schemas::generator
