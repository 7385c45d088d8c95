/*
 * Turns templates into files one at a time: each is parsed, executed into a string and only then
 * written. A template that fails is therefore never written itself, while the files of earlier
 * templates stay.
 */
#include <string_view>

#include "internal/generate/templates.h"
#include "platform/tmpl/template.h"

namespace velmora::internal::generate {

Result<void> render_templates(fs::FileSystem& fs, std::span<const TemplateFile> templates,
                              const json::Value& data) {
  for (const TemplateFile& file : templates) {
    std::string_view name = file.name;
    // The suffix must include its dot: "go.mod.tmpl" becomes "go.mod", but
    // "00-prelude.yaml.gotmpl" keeps its whole name.
    if (name.ends_with(".tmpl")) name.remove_suffix(5);
    const std::string path = fs::clean(name);
    tmpl::Template t(file.name);
    std::string out;
    if (auto parsed = t.parse(file.text); !parsed) {
      return wrap(std::move(parsed).error(), "cannot render template " + file.name);
    }
    if (auto executed = t.execute(out, data); !executed) {
      return wrap(std::move(executed).error(), "cannot render template " + file.name);
    }
    if (auto written = fs.write_file(path, out, 0644); !written) {
      return wrap(std::move(written).error(), "cannot create file " + path);
    }
  }
  return {};
}

}  // namespace velmora::internal::generate
