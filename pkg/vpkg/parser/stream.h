#pragma once

// Where a package stream comes from: a directory tree joined into one stream of
// YAML documents, or a text. Streams that know their place in the input say so
// through annotate(), so that parse errors can name the file and offset.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"
#include "platform/fs/filesystem.h"
#include "platform/io/io.h"

namespace velmora::vpkg::parser {

// A stream with a close(); close() of the streams here does nothing and succeeds.
class ReadCloser : public io::Reader {
 public:
  virtual Result<void> close() { return {}; }
  // Where the stream is, as "{path:P position:N}", or nullopt when it cannot say.
  virtual std::optional<std::string> annotate() const { return std::nullopt; }
};

// Where a directory stream is: the current file and the bytes of it delivered.
struct FsReadCloserAnnotation {
  std::string path;
  std::int64_t position = 0;
  std::string to_string() const;  // {path:P position:N}
};

// Decides whether the walk drops a path; an error stops the walk.
using FilterFn = std::function<Result<bool>(const std::string& path, const fs::FileInfo& info)>;

FilterFn skip_dirs();
FilterFn skip_not_yaml();  // keeps exactly ".yaml" and ".yml"
FilterFn skip_empty();
// Skips a path the glob matches whole ('*', '?', '[...]', no match across '/');
// a malformed pattern is the filter's error (kInvalidArgument).
FilterFn skip_path(std::string pattern);

// Every file under `dir` that no filter skips (the directory first, then depth
// first, entries by byte order, links not followed), joined as one stream: each
// file's bytes, "\n...\n", "\n---\n". Files are read whole when the stream
// reaches them; `fs` is borrowed. Fails with the walk's first error (kNotFound
// when `dir` does not exist).
Result<std::unique_ptr<ReadCloser>> new_fs_read_closer(const fs::FileSystem& fs, std::string dir,
                                                       const std::vector<FilterFn>& filters);

class Backend;
using BackendOption = std::function<void(Backend&)>;

// A source of a package stream; init() opens a fresh stream every call.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual Result<std::unique_ptr<ReadCloser>> init(const Ctx& ctx,
                                                   const std::vector<BackendOption>& options) = 0;
};

// A directory tree on `fs` (borrowed).
class FsBackend final : public Backend {
 public:
  explicit FsBackend(const fs::FileSystem& fs, const std::vector<BackendOption>& options = {});
  Result<std::unique_ptr<ReadCloser>> init(const Ctx& ctx,
                                           const std::vector<BackendOption>& options) override;
  void set_dir(std::string dir) { dir_ = std::move(dir); }
  void set_filters(std::vector<FilterFn> filters) { skips_ = std::move(filters); }

 private:
  const fs::FileSystem& fs_;
  std::string dir_;
  std::vector<FilterFn> skips_;
};

// A fixed text; init() never fails.
class EchoBackend final : public Backend {
 public:
  explicit EchoBackend(std::string echo) : echo_(std::move(echo)) {}
  Result<std::unique_ptr<ReadCloser>> init(const Ctx& ctx,
                                           const std::vector<BackendOption>& options) override;

 private:
  std::string echo_;
};

// Options of an FsBackend; other backends ignore them.
BackendOption fs_dir(std::string dir);
BackendOption fs_filters(std::vector<FilterFn> filters);

}  // namespace velmora::vpkg::parser
