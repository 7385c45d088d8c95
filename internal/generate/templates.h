#pragma once

// The template sets `function generate` fills a new function from, compiled
// into the program. A file whose name ends in ".tmpl" is written without that
// suffix; every other file under its own name.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"
#include "platform/fs/filesystem.h"
#include "platform/json/value.h"

namespace velmora::internal::generate {

// One template: its name (a slash-separated path) and text.
struct TemplateFile {
  std::string name;
  std::string text;
};

// The Go set: the five files of the tar archive the program carries
// ("main.go", "fn.go", "fn_test.go", "go.mod.tmpl", "go.sum"), in archive
// order. Fails only when the archive is unreadable.
Result<std::vector<TemplateFile>> go_templates();
// The Go-template set: "00-prelude.yaml.gotmpl", "01-compose.yaml.gotmpl".
std::vector<TemplateFile> go_templating_templates();
// The KCL set: "kcl.mod.tmpl", "kcl.mod.lock", "main.k".
std::vector<TemplateFile> kcl_templates();
// The top of the Python set: "README.md", "pyproject.toml.tmpl".
std::vector<TemplateFile> python_templates();
// The Python package directory "function/": "__init__.py", "__version__.py",
// "fn.py", "main.py".
std::vector<TemplateFile> python_function_templates();

// Parses every template with Go's template language and writes its output
// with `data` into `fs` (mode 0644), named as the header says and cleaned.
// The first failure ends it: "cannot render template <name>" for a template
// that does not parse or execute, "cannot create file <path>" for a write.
Result<void> render_templates(fs::FileSystem& fs, std::span<const TemplateFile> templates,
                              const json::Value& data);

}  // namespace velmora::internal::generate
