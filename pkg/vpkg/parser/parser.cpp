#include "pkg/vpkg/parser/parser.h"

#include "pkg/vpkg/parser/documents.h"
#include "platform/json/value.h"
#include "platform/kube/codec.h"
#include "platform/yaml/reader.h"

namespace velmora::vpkg::parser {
namespace {

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The document's tree, with the messages Kubernetes' YAML decoding gives.
Result<json::Value> read_document(const std::string& doc) {
  auto value = velmora::yaml::parse(doc);
  if (!value) return std::unexpected(kube::codec::yaml_syntax_error(std::move(value).error()));
  return value;
}

}  // namespace

bool is_empty_yaml(std::string_view document) {
  std::size_t at = 0;
  while (at <= document.size()) {
    std::size_t eol = document.find('\n', at);
    if (eol == std::string_view::npos) eol = document.size();
    std::string_view line = document.substr(at, eol - at);
    while (!line.empty() && is_space(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    // U+00A0 and U+0085 are white space too; other Unicode spaces never begin YAML content.
    while (line.starts_with("\xc2\xa0") || line.starts_with("\xc2\x85")) {
      line.remove_prefix(2);
      while (!line.empty() && is_space(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    }
    if (!line.empty() && line != "---" && line != "..." && line.front() != '#') return false;
    at = eol + 1;
  }
  return true;
}

Error annotate_err(const ReadCloser& stream, Error e) {
  auto where = stream.annotate();
  if (!where) return e;
  return Error::wrap(std::move(e), *where);
}

Result<Package> PackageParser::parse(const Ctx&, std::unique_ptr<ReadCloser> stream) const {
  Package pkg;
  if (!stream) return pkg;
  struct Closer {
    ReadCloser& s;
    ~Closer() { (void)s.close(); }
  } closer{*stream};
  DocumentReader reader(*stream);
  while (true) {
    auto doc = reader.next();
    if (!doc) return std::unexpected(std::move(doc).error());
    if (!*doc) break;
    if (is_empty_yaml(**doc)) continue;
    // Read once; both schemes decode the same tree.
    auto value = read_document(**doc);
    if (!value) return std::unexpected(annotate_err(*stream, std::move(value).error()));
    auto meta = meta_scheme_->decode(*value);
    if (meta) {
      pkg.meta.push_back(std::move(*meta));
      continue;
    }
    if (!kube::is_not_registered(meta.error())) {
      return std::unexpected(annotate_err(*stream, std::move(meta).error()));
    }
    auto obj = obj_scheme_->decode(*value);
    if (!obj) return std::unexpected(annotate_err(*stream, std::move(obj).error()));
    pkg.objects.push_back(std::move(*obj));
  }
  return pkg;
}

std::unique_ptr<Parser> new_parser(std::shared_ptr<const kube::Scheme> meta_scheme,
                                   std::shared_ptr<const kube::Scheme> obj_scheme) {
  return std::make_unique<PackageParser>(std::move(meta_scheme), std::move(obj_scheme));
}

}  // namespace velmora::vpkg::parser
