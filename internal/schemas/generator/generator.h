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
};

}  // namespace velmora::internal::schemas::generator
