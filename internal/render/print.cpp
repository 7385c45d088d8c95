/*
 * Writes documents one after another as a YAML stream, each opened by its own separator line, so
 * that callers can keep appending to the same output.
 */
#include "internal/render/print.h"

#include "platform/yaml/emitter.h"

namespace velmora::render {

Result<void> print_results_and_context(std::ostream& out,
                                       const std::vector<kube::Unstructured>& results,
                                       const std::optional<kube::Unstructured>& context,
                                       bool print_results, bool print_context) {
  if (print_results) {
    for (const auto& result : results) {
      if (auto r = print_document(out, result.value()); !r) {
        return wrap(std::move(r).error(), "cannot marshal result to YAML");
      }
    }
  }
  // Asking for the context when none was captured is not an error; nothing is printed for it.
  if (print_context && context) {
    if (auto r = print_document(out, context->value()); !r) {
      return wrap(std::move(r).error(), "cannot marshal context to YAML");
    }
  }
  return {};
}

Result<void> print_document(std::ostream& out, const json::Value& document) {
  out << "---\n";
  auto text = yaml::emit(document);
  // Returned without added text, since the callers say which document failed.
  if (!text) return std::unexpected(std::move(text).error());
  out << *text;
  return {};
}

}  // namespace velmora::render
