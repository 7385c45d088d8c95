/*
 * Turns a directory tree or a fixed text into one readable stream of YAML documents. Opening a
 * directory stream walks the tree at once and fixes the list of paths, with the filters deciding
 * which are kept; contents are loaded later, one file at a time, as reads reach them. Between
 * files the stream inserts separators, and it remembers which file supplied the last bytes so that
 * errors can name it. Backends hold the settings, which options change before each opening.
 */
#include "pkg/vpkg/parser/stream.h"

#include <fnmatch.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/fs/filesystem.h"

namespace velmora::vpkg::parser {
namespace {

// Both separators begin with a newline, so a file that does not end in one still gets its marker
// on a line of its own: "a: 1" becomes "a: 1\n...\n".
constexpr std::string_view kEndDocument = "\n...\n";
constexpr std::string_view kStartDocument = "\n---\n";

// The check keeps a root of "/" from giving "//name".
std::string join(const std::string& dir, const std::string& name) {
  return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

class FsReadCloser final : public ReadCloser {
 public:
  FsReadCloser(const fs::FileSystem& fs, std::vector<std::string> paths)
      : fs_(fs), paths_(std::move(paths)) {}

  // Each file passes through three stages: its bytes, the end marker, the start marker. One call
  // delivers from one stage only, so a read may return fewer bytes than the buffer holds although
  // more follow. The last file gets both markers as well, and after them every read returns zero.
  Result<std::size_t> read(std::span<char> buf) override {
    // Without this an empty buffer would use up a separator without delivering it.
    if (buf.empty()) return 0;
    // An exhausted file moves straight on to its separators, so that a read
    // returns no bytes only at the end of the stream.
    while (true) {
      if (wrote_break_) {
        ++index_;
        position_ = 0;
        content_.clear();
        loaded_ = false;
        wrote_break_ = false;
        return deliver(buf, kStartDocument);
      }
      if (index_ >= paths_.size()) return 0;
      if (write_break_) {
        write_break_ = false;
        wrote_break_ = true;
        return deliver(buf, kEndDocument);
      }
      // A failed load leaves loaded_ unset and the index unchanged, so another read tries the same
      // file again.
      if (!loaded_) {
        auto data = fs_.read_file(paths_[index_]);
        if (!data) return std::unexpected(std::move(data).error());
        content_ = std::move(*data);
        loaded_ = true;
      }
      const std::size_t left = content_.size() - static_cast<std::size_t>(position_);
      if (left == 0) {
        write_break_ = true;
        continue;
      }
      const std::size_t n = std::min(left, buf.size());
      std::memcpy(buf.data(), content_.data() + position_, n);
      position_ += static_cast<std::int64_t>(n);
      // Set only when file bytes go out. An empty file therefore never becomes the annotated one
      // after an earlier file has delivered content.
      shown_ = index_;
      shown_position_ = position_;
      return n;
    }
  }

  // The file whose bytes came last: the separators that open the next file
  // end the documents of this one, so they do not move the annotation on.
  std::optional<std::string> annotate() const override {
    // With no paths there is no element to index, so the annotation has an empty path and position
    // 0.
    if (paths_.empty()) return FsReadCloserAnnotation{"", 0}.to_string();
    return FsReadCloserAnnotation{paths_[shown_], shown_position_}.to_string();
  }

 private:
  std::size_t deliver(std::span<char> buf, std::string_view sep) {
    // The parsers read through buffers far larger than a separator; a smaller
    // buffer gets the separator cut, which only the caller's own contract breaks.
    const std::size_t n = std::min(buf.size(), sep.size());
    std::memcpy(buf.data(), sep.data(), n);
    return n;
  }

  // Borrowed: the file system has to outlive the stream, because files are read from it during
  // read().
  const fs::FileSystem& fs_;
  std::vector<std::string> paths_;
  std::size_t index_ = 0;
  std::int64_t position_ = 0;
  std::size_t shown_ = 0;  // the file annotate() names, and how much of it was delivered
  std::int64_t shown_position_ = 0;
  // The current file is used up and its end marker is due. At most one of the two flags is set at
  // a time.
  bool write_break_ = false;
  // The end marker is out. The start marker is due, and delivering it moves on to the next file.
  bool wrote_break_ = false;
  std::string content_;
  bool loaded_ = false;
};

class StringReadCloser final : public ReadCloser {
 public:
  explicit StringReadCloser(std::string text) : text_(std::move(text)) {}
  Result<std::size_t> read(std::span<char> buf) override {
    // at_ never passes the size of the text, so the subtraction cannot wrap.
    const std::size_t n = std::min(buf.size(), text_.size() - at_);
    std::memcpy(buf.data(), text_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t at_ = 0;
};

// Appends the kept paths in the order they are visited, a directory before its entries. On an
// error the paths found so far stay in out, and the caller discards them.
Result<void> walk(const fs::FileSystem& fs, const std::string& path,
                  const std::vector<FilterFn>& filters, std::vector<std::string>& out) {
  auto info = fs.lstat(path);
  if (!info) return std::unexpected(std::move(info).error());
  bool skip = false;
  // The first filter that skips ends the loop, so a later filter cannot fail on a path that is
  // already dropped.
  for (const FilterFn& filter : filters) {
    auto s = filter(path, *info);
    if (!s) return std::unexpected(std::move(s).error());
    if (*s) {
      skip = true;
      break;
    }
  }
  if (!skip) out.push_back(path);
  // Comes after the filters on purpose of the rule that skipping a directory does not prune it:
  // skip_dirs() drops the directory itself while the files below are still visited.
  if (!info->is_dir) return {};
  auto names = fs.read_dir(path);
  if (!names) return std::unexpected(std::move(names).error());
  for (const std::string& name : *names) {
    if (auto r = walk(fs, join(path, name), filters, out); !r) return r;
  }
  return {};
}

}  // namespace

std::string FsReadCloserAnnotation::to_string() const {
  return "{path:" + path + " position:" + std::to_string(position) + "}";
}

FilterFn skip_dirs() {
  return [](const std::string&, const fs::FileInfo& info) -> Result<bool> { return info.is_dir; };
}

// Judges the last extension of the base name, so "a.tar.yml" is kept and a name without a dot is
// dropped. A directory called "x.yaml" is kept as well, which is why it is combined with
// skip_dirs().
FilterFn skip_not_yaml() {
  return [](const std::string& path, const fs::FileInfo&) -> Result<bool> {
    const std::size_t slash = path.rfind('/');
    const std::string_view base = slash == std::string::npos
                                      ? std::string_view(path)
                                      : std::string_view(path).substr(slash + 1);
    const std::size_t dot = base.rfind('.');
    const std::string_view ext = dot == std::string_view::npos ? "" : base.substr(dot);
    return ext != ".yaml" && ext != ".yml";
  };
}

// Uses the size seen during the walk. A file emptied after that still takes part and contributes
// just its separators.
FilterFn skip_empty() {
  return
      [](const std::string&, const fs::FileInfo& info) -> Result<bool> { return info.size == 0; };
}

// The pattern is checked when a path is filtered, not when the filter is made, so a malformed one
// surfaces as an error of the walk.
FilterFn skip_path(std::string pattern) {
  return
      [pattern = std::move(pattern)](const std::string& path, const fs::FileInfo&) -> Result<bool> {
        // fnmatch accepts some patterns a strict glob refuses; an unclosed class is
        // the one malformed form worth reporting.
        const std::size_t open = pattern.find('[');
        if (open != std::string::npos && pattern.find(']', open + 1) == std::string::npos) {
          return fail(Code::kInvalidArgument, "syntax error in pattern");
        }
        const int r = ::fnmatch(pattern.c_str(), path.c_str(), FNM_PATHNAME);
        if (r == 0) return true;
        if (r == FNM_NOMATCH) return false;
        return fail(Code::kInvalidArgument, "syntax error in pattern");
      };
}

// The walk is complete before the stream exists: files added later are not seen, and one removed
// later fails the read that reaches it.
Result<std::unique_ptr<ReadCloser>> new_fs_read_closer(const fs::FileSystem& fs, std::string dir,
                                                       const std::vector<FilterFn>& filters) {
  std::vector<std::string> paths;
  if (auto r = walk(fs, dir, filters, paths); !r) return std::unexpected(std::move(r).error());
  return std::make_unique<FsReadCloser>(fs, std::move(paths));
}

FsBackend::FsBackend(const fs::FileSystem& fs, const std::vector<BackendOption>& options)
    : fs_(fs) {
  for (const auto& option : options) option(*this);
}

// Options given here change the backend itself and stay in force for later calls.
Result<std::unique_ptr<ReadCloser>> FsBackend::init(const Ctx&,
                                                    const std::vector<BackendOption>& options) {
  for (const auto& option : options) option(*this);
  return new_fs_read_closer(fs_, dir_, skips_);
}

Result<std::unique_ptr<ReadCloser>> EchoBackend::init(const Ctx&,
                                                      const std::vector<BackendOption>& options) {
  for (const auto& option : options) option(*this);
  // Copies the text, so each stream starts at the beginning and does not depend on the backend's
  // lifetime.
  return std::make_unique<StringReadCloser>(echo_);
}

BackendOption fs_dir(std::string dir) {
  // The cast yields null for another kind of backend, which leaves that one unchanged.
  return [dir = std::move(dir)](Backend& b) {
    if (auto* fsb = dynamic_cast<FsBackend*>(&b)) fsb->set_dir(dir);
  };
}

// Replaces the whole filter list; filters set earlier are not kept.
BackendOption fs_filters(std::vector<FilterFn> filters) {
  return [filters = std::move(filters)](Backend& b) {
    if (auto* fsb = dynamic_cast<FsBackend*>(&b)) fsb->set_filters(filters);
  };
}

}  // namespace velmora::vpkg::parser
