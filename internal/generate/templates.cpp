/*
 * Hands out the built-in template sets as lists that own their strings. Four sets are arrays of
 * names and texts that files_of copies; the Go set is a single tar archive, unpacked anew on each
 * call, which is why go_templates alone returns a Result.
 */
#include "internal/generate/templates.h"

#include <string_view>

#include "platform/io/io.h"
#include "platform/tar/tar.h"

namespace velmora::internal::generate {
namespace embedded {
// Must be defined ahead of the .gen.inc files, whose arrays have this element type.
struct EmbeddedFile {
  std::string_view name;
  std::string_view data;
};
}  // namespace embedded
}  // namespace velmora::internal::generate

#include "internal/generate/kGoArchive.gen.inc"
#include "internal/generate/kGoTemplating.gen.inc"
#include "internal/generate/kKcl.gen.inc"
#include "internal/generate/kPython.gen.inc"
#include "internal/generate/kPythonFunction.gen.inc"

namespace velmora::internal::generate {
namespace {

// N is deduced from the array, so a set can grow without a change here.
template <std::size_t N>
std::vector<TemplateFile> files_of(const embedded::EmbeddedFile (&set)[N]) {
  std::vector<TemplateFile> out;
  out.reserve(N);
  for (const auto& f : set) out.push_back({std::string(f.name), std::string(f.data)});
  return out;
}

}  // namespace

Result<std::vector<TemplateFile>> go_templates() {
  auto archive = io::view_reader(embedded::kGoArchive[0].data);
  auto files = tar::read_files(*archive, std::size_t{1} << 20);
  if (!files) return wrap(std::move(files).error(), "cannot read Go templates");
  std::vector<TemplateFile> out;
  out.reserve(files->size());
  // The unpacked files belong to this call, so their strings are moved, not copied.
  for (tar::File& f : *files) out.push_back({std::move(f.name), std::move(f.content)});
  return out;
}

std::vector<TemplateFile> go_templating_templates() { return files_of(embedded::kGoTemplating); }
std::vector<TemplateFile> kcl_templates() { return files_of(embedded::kKcl); }
std::vector<TemplateFile> python_templates() { return files_of(embedded::kPython); }
std::vector<TemplateFile> python_function_templates() {
  return files_of(embedded::kPythonFunction);
}

}  // namespace velmora::internal::generate
