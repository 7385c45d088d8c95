/*
 * Turns a stream into a list of JSON values, one per document and in stream order: DocumentReader
 * cuts the text, the YAML parser reads each piece, and the first failure discards what was
 * gathered.
 */
#include "pkg/vpkg/parser/examples/examples.h"

#include "pkg/vpkg/parser/documents.h"
#include "pkg/vpkg/parser/parser.h"
#include "platform/json/encode.h"
#include "platform/kube/codec.h"
#include "platform/yaml/reader.h"

namespace velmora::vpkg::parser::examples {

Result<Examples> Parser::parse(const Ctx&, std::unique_ptr<ReadCloser> stream) const {
  Examples out;
  if (!stream) return out;
  struct Closer {
    ReadCloser& s;
    // Runs after a returned error has been annotated, so annotate_err still sees the stream before
    // it is closed.
    ~Closer() { (void)s.close(); }
  } closer{*stream};
  DocumentReader reader(*stream);
  while (true) {
    auto doc = reader.next();
    if (!doc) return std::unexpected(annotate_err(*stream, std::move(doc).error()));
    if (!*doc) break;
    auto value = velmora::yaml::parse(**doc);
    if (!value) {
      return std::unexpected(
          annotate_err(*stream, kube::codec::yaml_syntax_error(std::move(value).error())));
    }
    // DocumentReader drops only documents without any text, so a null one gets here and skips the
    // kind check.
    if (value->is_null()) {
      out.objects.push_back(json::Object{});
      continue;
    }
    const bool has_kind = value->is_object() && value->as_object().find("kind") != nullptr;
    if (!has_kind) {
      auto text = json::encode(*value);
      return std::unexpected(annotate_err(
          *stream, Error(Code::kInvalidArgument,
                         "Object 'Kind' is missing in '" + (text ? *text : std::string()) + "'")));
    }
    out.objects.push_back(std::move(*value));
  }
  return out;
}

}  // namespace velmora::vpkg::parser::examples
