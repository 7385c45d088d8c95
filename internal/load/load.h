#pragma once

// Manifest loaders: a source specification from the command line becomes the
// generic objects its YAML holds. A specification is a comma-separated list of
// sources, each a YAML file, a directory searched recursively for ".yaml" and
// ".yml" files, or "-" for standard input. Every failure ends a load: no
// partial list is returned. Loaders read the operating system's filesystem;
// a loader is used by one thread at a time.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"
#include "platform/io/io.h"
#include "platform/json/packed.h"
#include "platform/kube/unstructured.h"

namespace velmora::internal::load {

// The objects of a load, in order, each held packed (platform/json/packed.h):
// a few hundred bytes for a manifest that takes a few KiB as an object, so
// that tens of thousands of them fit in little memory. An object is unpacked
// when it is asked for. Calls on different positions may run on several
// threads at once.
class Objects {
 public:
  Objects() = default;
  explicit Objects(const std::vector<kube::Unstructured>& objects);

  std::size_t size() const { return packed_.size(); }
  bool empty() const { return packed_.empty(); }
  void push_back(const kube::Unstructured& object) { packed_.emplace_back(object.value()); }
  // Moves the objects of `more` to the end.
  void append(Objects&& more);
  // The object at `i` (below size()).
  kube::Unstructured at(std::size_t i) const;
  // The object at `i`, its packed form freed: the position holds an empty
  // object after.
  kube::Unstructured take(std::size_t i);
  // Every object, in order.
  std::vector<kube::Unstructured> unpack() const;

 private:
  std::vector<json::Packed> packed_;
};

// The non-empty documents of a YAML stream read to its end, in order. The input
// is read line by line; each line's terminator ("\n" or "\r\n") becomes "\n",
// and a last line without one gets one. A line that begins with "---" ends the
// current document and belongs to none; only blanks or a comment may follow the
// three hyphens. A document of comments or blanks only is returned like any
// other. Fails with "cannot parse YAML stream" around a read error or around
// "invalid Yaml document separator: <text after the hyphens>".
Result<std::vector<std::string>> yaml_stream(io::Reader& reader);

// The objects of a stream's documents, in order. A document is read as YAML
// into a generic object that must name a kind; one of only blanks and comments
// gives an empty object. A Composition of apiextensions.velmora.io/v1 is
// preceded by the inputs of its pipeline steps, each an object of its own.
// Fails with "cannot parse YAML manifest", "failed to convert unstructured to
// Composition" or "failed to unmarshal raw input" around the cause.
Result<std::vector<kube::Unstructured>> to_objects(const std::vector<std::string>& documents);

class Loader {
 public:
  virtual ~Loader() = default;
  // Every object of the source, in order.
  virtual Result<Objects> load() = 0;
};

// Reads `input` (borrowed) to its end. Stream errors are wrapped as "cannot
// load YAML stream from stdin".
class StdinLoader final : public Loader {
 public:
  explicit StdinLoader(io::Reader& input) : input_(input) {}
  Result<Objects> load() override;

 private:
  io::Reader& input_;
};

// One file, opened at its cleaned path: "cannot read file" around "cannot open
// file" or a stream error.
class FileLoader final : public Loader {
 public:
  explicit FileLoader(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }
  Result<Objects> load() override;

 private:
  std::string path_;
};

// Every file below `path` whose name ends in ".yaml" or ".yml" (case matters),
// walked depth first in byte order of names. Links inside the tree are not
// followed into directories; the root is followed when it is a link. Other
// files are passed over. A walk, open or read failure is wrapped as "cannot
// read folder".
class FolderLoader final : public Loader {
 public:
  explicit FolderLoader(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }
  Result<Objects> load() override;

 private:
  std::string path_;
};

// The loaders in order, their objects concatenated; the first failure is
// wrapped as "cannot load source at position <zero-based position>".
class MultiLoader final : public Loader {
 public:
  explicit MultiLoader(std::vector<std::unique_ptr<Loader>> loaders)
      : loaders_(std::move(loaders)) {}
  const std::vector<std::unique_ptr<Loader>>& loaders() const { return loaders_; }
  Result<Objects> load() override;

 private:
  std::vector<std::unique_ptr<Loader>> loaders_;
};

// The loader of a source specification, split at every "," without trimming.
// "-" reads `standard_input` (borrowed: it must outlive the loader); any other
// source is looked up following links, a directory giving a FolderLoader and
// anything else a FileLoader. A lookup failure (a missing path, the empty name)
// is "cannot stat input source" around the system's message; in a list of
// several it is wrapped once more as "cannot create loader for <quoted source>".
Result<std::unique_ptr<Loader>> new_loader(std::string_view input, io::Reader& standard_input);

// The same, with "-" reading the process's standard input.
Result<std::unique_ptr<Loader>> new_loader(std::string_view input);

}  // namespace velmora::internal::load
