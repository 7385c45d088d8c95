#pragma once

// The package stream parser: a multi-document YAML stream becomes a Package of
// typed objects, decoded against two schemes: the package metadata kinds first,
// every other kind against the object scheme.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/vpkg/parser/stream.h"
#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"
#include "platform/json/value.h"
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

// Takes one decoded object: whether the metadata scheme decoded it, and its
// place among all the objects of the stream (0, 1, ... in stream order).
using ObjectVisitor =
    std::function<Result<void>(std::unique_ptr<kube::Object> object, bool meta, std::size_t index)>;

// One object of the stream for a caller that writes it out again with sorted
// keys: its JSON value, as to_json() of its record gives it but for the order
// of object members, with the record itself for a metadata object, and for
// any other a record of its kind that need hold nothing.
struct EncodedObject {
  std::unique_ptr<kube::Object> object;
  json::Value json;
  bool meta = false;
};
using EncodedVisitor = std::function<Result<void>(EncodedObject object, std::size_t index)>;

class Parser {
 public:
  virtual ~Parser() = default;
  // Parses `stream` (may be null: an empty package) and closes it, whatever the
  // outcome. Safe to call from several threads on different streams.
  virtual Result<Package> parse(const Ctx& ctx, std::unique_ptr<ReadCloser> stream) const = 0;
  // Parses as parse() does, but hands each object to `visit` as soon as it is
  // decoded instead of keeping it, so that a caller need not hold them all.
  // `visit` may run on several threads at once, for different objects, and
  // in any order; the stream is read on the calling thread only. Fails with
  // the error that parse() gives, or else with the error `visit` returned for
  // the earliest object; after a failure `visit` may have seen objects that
  // follow the failing one. This default parses whole, then visits in order.
  virtual Result<void> parse_each(const Ctx& ctx, std::unique_ptr<ReadCloser> stream,
                                  const ObjectVisitor& visit) const;
  // As parse_each(), but hands over each object's JSON value (EncodedObject).
  // This default encodes the objects parse_each() decodes.
  virtual Result<void> parse_each_encoded(const Ctx& ctx, std::unique_ptr<ReadCloser> stream,
                                          const EncodedVisitor& visit) const;
};

// Decoder errors carry the stream's annotation ("{path:P position:N}: ...");
// YAML reader errors (a malformed separator, a failing read) do not.
class PackageParser final : public Parser {
 public:
  PackageParser(std::shared_ptr<const kube::Scheme> meta_scheme,
                std::shared_ptr<const kube::Scheme> obj_scheme)
      : meta_scheme_(std::move(meta_scheme)), obj_scheme_(std::move(obj_scheme)) {}
  Result<Package> parse(const Ctx& ctx, std::unique_ptr<ReadCloser> stream) const override;
  // Decodes documents on a few worker threads while the stream is read.
  Result<void> parse_each(const Ctx& ctx, std::unique_ptr<ReadCloser> stream,
                          const ObjectVisitor& visit) const override;
  // The same; objects that are not metadata objects are reencoded
  // (kube::Scheme::reencode) rather than decoded.
  Result<void> parse_each_encoded(const Ctx& ctx, std::unique_ptr<ReadCloser> stream,
                                  const EncodedVisitor& visit) const override;

 private:
  struct Decoded {
    std::unique_ptr<kube::Object> object;
    bool meta = false;
  };
  // One document through both schemes; errors carry `where` in front.
  Result<Decoded> decode(const std::string& doc, const std::optional<std::string>& where) const;
  // The same for parse_each_encoded().
  Result<EncodedObject> decode_encoded(const std::string& doc,
                                       const std::optional<std::string>& where) const;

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
