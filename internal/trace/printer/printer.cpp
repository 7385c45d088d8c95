/*
 * Holds the JSON and YAML printers and the factory that maps an output name to a printer. Both
 * printers first convert the tree or list with to_json and differ only in the encoder, so a change
 * in that conversion shows up in both formats. Encoding finishes before the first write, so a
 * document that cannot be encoded leaves the writer untouched.
 */
#include "internal/trace/printer/printer.h"

#include <string>

#include "platform/json/encode.h"
#include "platform/yaml/emitter.h"

namespace velmora::internal::trace::printer {
namespace {

using ::velmora::internal::resource::to_json;

Result<void> write_json(io::Writer& out, const json::Value& doc) {
  auto text = json::encode(doc, {.indent = "  "});
  if (!text) return wrap(std::move(text).error(), "cannot marshal resource graph as JSON");
  text->push_back('\n');
  return out.write(*text);
}

Result<void> write_yaml(io::Writer& out, const json::Value& doc) {
  auto text = yaml::emit(doc);
  if (!text) return wrap(std::move(text).error(), "cannot marshal resource graph as YAML");
  // The emitted text already ends its last line, so this adds an empty one: an empty list comes
  // out as "items: []" and two line breaks.
  text->push_back('\n');
  return out.write(*text);
}

class JSONPrinter final : public Printer {
 public:
  Result<void> print(io::Writer& out, const Resource& root) override {
    return write_json(out, to_json(root));
  }
  Result<void> print_list(io::Writer& out, const ResourceList& list) override {
    return write_json(out, to_json(list));
  }
};

class YAMLPrinter final : public Printer {
 public:
  Result<void> print(io::Writer& out, const Resource& root) override {
    return write_yaml(out, to_json(root));
  }
  Result<void> print_list(io::Writer& out, const ResourceList& list) override {
    return write_yaml(out, to_json(list));
  }
};

}  // namespace

std::unique_ptr<Printer> new_json_printer() { return std::make_unique<JSONPrinter>(); }
std::unique_ptr<Printer> new_yaml_printer() { return std::make_unique<YAMLPrinter>(); }

// Names are matched exactly, case and blanks included, so "JSON" is refused.
Result<std::unique_ptr<Printer>> new_printer(std::string_view output) {
  if (output == "default") return new_default_printer(false);
  if (output == "wide") return new_default_printer(true);
  if (output == "json") return new_json_printer();
  if (output == "yaml") return new_yaml_printer();
  if (output == "dot") return new_dot_printer();
  return fail(Code::kInvalidArgument, "unknown printer output type: " + std::string(output));
}

}  // namespace velmora::internal::trace::printer
