#pragma once

// The package stream parser: a multi-document YAML stream becomes a Package of
// typed objects, decoded against two schemes: the package metadata kinds first,
// every other kind against the object scheme.

#include <memory>
#include <string_view>
#include <vector>

#include "pkg/vpkg/parser/stream.h"
#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"
#include "platform/kube/object.h"
#include "platform/kube/scheme.h"

namespace velmora::vpkg::parser {

// What linters look at.
class Lintable {
 public:
  virtual ~Lintable() = default;
  virtual const std::vector<std::unique_ptr<kube::Object>>& get_meta() const = 0;
  virtual const std::vector<std::unique_ptr<kube::Object>>& get_objects() const = 0;
};

// A parsed package stream; it owns its objects.
class Package final : public Lintable {
 public:
  const std::vector<std::unique_ptr<kube::Object>>& get_meta() const override { return meta; }
  const std::vector<std::unique_ptr<kube::Object>>& get_objects() const override {
    return objects;
  }
  std::vector<std::unique_ptr<kube::Object>> meta;
  std::vector<std::unique_ptr<kube::Object>> objects;
};

class Parser {
 public:
  virtual ~Parser() = default;
  // Parses `stream` (may be null: an empty package) and closes it, whatever the
  // outcome. Safe to call from several threads on different streams.
  virtual Result<Package> parse(const Ctx& ctx, std::unique_ptr<ReadCloser> stream) const = 0;
};

// Decoder errors carry the stream's annotation ("{path:P position:N}: ...");
// YAML reader errors (a malformed separator, a failing read) do not.
class PackageParser final : public Parser {
 public:
  PackageParser(std::shared_ptr<const kube::Scheme> meta_scheme,
                std::shared_ptr<const kube::Scheme> obj_scheme)
      : meta_scheme_(std::move(meta_scheme)), obj_scheme_(std::move(obj_scheme)) {}
  Result<Package> parse(const Ctx& ctx, std::unique_ptr<ReadCloser> stream) const override;

 private:
  std::shared_ptr<const kube::Scheme> meta_scheme_;
  std::shared_ptr<const kube::Scheme> obj_scheme_;
};

std::unique_ptr<Parser> new_parser(std::shared_ptr<const kube::Scheme> meta_scheme,
                                   std::shared_ptr<const kube::Scheme> obj_scheme);

// True when every line, leading white space removed, is empty, "---", "..." or
// a comment.
bool is_empty_yaml(std::string_view document);

// `e` with the stream's annotation in front, when the stream has one.
Error annotate_err(const ReadCloser& stream, Error e);

}  // namespace velmora::vpkg::parser
