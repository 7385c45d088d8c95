/*
 * Turns input sources (standard input, single files, folders, comma-separated lists of these) into
 * Kubernetes objects. new_loader() picks a loader by inspecting each source, and nothing is read
 * until load() is called. load() then sends bytes from a reader through a StreamSplitter, which
 * cuts them into document texts, to an ObjectSink, which decodes a text at once and appends the
 * result to an Objects. The sink holds the output list and the first decoding error, so a loader
 * asks for its result() after the reading has succeeded. yaml_stream() and to_objects() offer the
 * same two halves separately, with the texts kept in between.
 */
#include "internal/load/load.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <optional>

#include "apis/apiextensions/v1/composition.h"
#include "platform/fs/filesystem.h"
#include "platform/gofmt/quote.h"
#include "platform/json/encode.h"
#include "platform/json/type_error.h"
#include "platform/kube/codec.h"
#include "platform/yaml/reader.h"

namespace velmora::internal::load {
namespace {

constexpr std::string_view kSeparator = "---";

// A file descriptor read as a stream; closes it when it owns it.
class FdReader final : public io::Reader {
 public:
  FdReader(int fd, std::string path, bool owned) : fd_(fd), path_(std::move(path)), owned_(owned) {}
  ~FdReader() override {
    if (owned_) ::close(fd_);
  }
  // A copy would close the same descriptor a second time, perhaps after the number had been given
  // to another file.
  FdReader(const FdReader&) = delete;
  FdReader& operator=(const FdReader&) = delete;
  // May return fewer bytes than the buffer holds; 0 means the end of the input. A read interrupted
  // by a signal before any data came is tried again instead of being reported.
  Result<std::size_t> read(std::span<char> buf) override {
    while (true) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(fs::os_error("read", path_, errno));
    }
  }

 private:
  int fd_;
  std::string path_;
  bool owned_;
};

Result<std::unique_ptr<io::Reader>> open_for_reading(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fs::os_error("open", path, errno));
  return std::make_unique<FdReader>(fd, path, true);
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The result is a view into the caller's text, so it is valid no longer than that text.
std::string_view trim_space(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// A document of the stream, handed over as soon as it is complete.
using DocumentSink = std::function<void(std::string&&)>;

// Cuts lines as they come and gathers them into documents.
class StreamSplitter {
 public:
  explicit StreamSplitter(DocumentSink out) : out_(std::move(out)) {}

  // One line without its terminator; a separator line ends the document.
  Result<void> line(std::string_view text) {
    // The separator counts only at the start of a line, so an indented "---" stays text. "---" and
    // "--- # note" end a document, while "--- a: 1" and "----" are errors, since their tails "a:
    // 1" and "-" are neither empty nor a comment.
    if (text.starts_with(kSeparator)) {
      const std::string_view tail = trim_space(text.substr(kSeparator.size()));
      if (!tail.empty() && tail.front() != '#') {
        return fail(Code::kInvalidArgument,
                    "invalid Yaml document separator: " + std::string(tail));
      }
      end_document();
      return {};
    }
    doc_.append(text);
    doc_.push_back('\n');
    return {};
  }
  void end_document() {
    // Nothing is handed over between two adjacent separators or before a leading one. A blank line
    // does count as text: it leaves "\n" in the buffer.
    if (!doc_.empty()) out_(std::move(doc_));
    // The sink may or may not have moved the text out, so the buffer is cleared to start the next
    // document empty in both cases.
    doc_.clear();
  }

 private:
  DocumentSink out_;
  std::string doc_;
};

Result<void> split_stream(io::Reader& reader, DocumentSink out) {
  StreamSplitter splitter(std::move(out));
  std::array<char, 65536> buf;
  std::string pending;  // the start of a line whose end has not come yet
  while (true) {
    auto n = reader.read(buf);
    if (!n) return std::unexpected(std::move(n).error());
    if (*n == 0) break;
    std::string_view chunk(buf.data(), *n);
    while (!chunk.empty()) {
      const auto eol = chunk.find('\n');
      if (eol == std::string_view::npos) {
        // A line may span reads: the chunks "a: 1\nb:" and " 2\n" give the line "a: 1", leave "b:"
        // here, and then give "b: 2".
        pending.append(chunk);
        break;
      }
      std::string_view line = chunk.substr(0, eol);
      chunk.remove_prefix(eol + 1);
      if (!pending.empty()) {
        pending.append(line);
        line = pending;
      }
      // Done after the pieces are joined, because a read may end between '\r' and '\n'. One '\r'
      // is dropped, so CRLF input gives the same documents as LF input.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      auto r = splitter.line(line);
      // `line` may be a view into `pending`, so this must come after the splitter has used it.
      pending.clear();
      if (!r) return r;
    }
  }
  // The last line may lack a newline. It can still be a separator, so it takes the same way
  // through the splitter.
  if (!pending.empty()) {
    if (auto r = splitter.line(pending); !r) return r;
  }
  splitter.end_document();
  return {};
}

Error missing_kind(const json::Value& v) {
  auto text = json::encode(v);
  return kube::codec::yaml_decode_error(Error(
      Code::kInvalidArgument, "Object 'Kind' is missing in '" + (text ? *text : "") + "'"));
}

// The generic object of one document, as Kubernetes' YAML unmarshalling into
// an unstructured object reads it.
Result<kube::Unstructured> decode_object(const std::string& document) {
  auto v = yaml::parse(document);
  if (!v) return std::unexpected(kube::codec::yaml_syntax_error(std::move(v).error()));
  // JSON null into an unstructured object leaves it as it was: empty.
  if (v->is_null()) return kube::Unstructured();
  if (!v->is_object()) {
    return std::unexpected(kube::codec::yaml_decode_error(
        json::unmarshal_type_error(json::kind_word(*v), "map[string]interface {}")));
  }
  // A missing kind, one that is not a string and an empty one all give the same error. The check
  // comes before `v` is moved from, as both `kind` and the error text refer to it.
  const json::Value* kind = v->find("kind");
  if (kind == nullptr || !kind->is_string() || kind->as_string().empty()) {
    return std::unexpected(missing_kind(*v));
  }
  return kube::Unstructured::from_value(std::move(*v));
}

// Matches version v1 exactly; a Composition of another version is kept as a plain object and its
// step inputs are not extracted.
bool is_composition(const kube::Unstructured& u) {
  const kube::GroupVersionKind gvk = u.group_version_kind();
  return gvk.group == "apiextensions.velmora.io" && gvk.version == "v1" &&
         gvk.kind == apis::apiextensions::v1::Composition::kKind;
}

// A Composition's step inputs are resources of their own, validated against
// the schemas of their own kinds.
template <class Out>
Result<void> append_step_inputs(const kube::Unstructured& u, Out& out) {
  auto comp = kube::decode<apis::apiextensions::v1::Composition>(u.value());
  if (!comp) return wrap(std::move(comp).error(), "failed to convert unstructured to Composition");
  for (const auto& step : comp->spec.pipeline) {
    if (!step.input || step.input->empty()) continue;
    const json::Value& raw = step.input->raw;
    if (!raw.is_object()) {
      return wrap(json::unmarshal_type_error(json::kind_word(raw), "map[string]interface {}"),
                  "failed to unmarshal raw input");
    }
    out.push_back(*kube::Unstructured::from_value(raw));
  }
  return {};
}

// The objects of one document appended to `out` (a list of objects or an
// Objects), as to_objects() makes them.
template <class Out>
Result<void> append_objects(const std::string& doc, Out& out) {
  auto u = decode_object(doc);
  if (!u) return wrap(std::move(u).error(), "cannot parse YAML manifest");
  if (is_composition(*u)) {
    if (auto r = append_step_inputs(*u, out); !r) return r;
  }
  out.push_back(std::move(*u));
  return {};
}

// Decodes documents one by one as they are read, so that the text of a
// document is gone once its object is made. Errors keep the order of a load
// that reads every document first: a decoding error counts only when the
// reading got to the end without one of its own.
class ObjectSink {
 public:
  explicit ObjectSink(Objects& out) : out_(out) {}

  // The function returned points at this ObjectSink, which must therefore outlive it and stay
  // where it is. Copies of the function share the same list and the same error.
  DocumentSink sink() {
    return [this](std::string&& doc) {
      // After a failure the remaining documents are dropped but reading goes on. If the first
      // document has no kind and a later separator is malformed, the load reports the separator.
      if (failed_) return;
      // Takes the buffer away from the splitter, so that it is freed when this call ends.
      std::string text = std::move(doc);
      if (auto r = append_objects(text, out_); !r) failed_ = std::move(r).error();
    };
  }

  // The first decoding error, when there was one.
  Result<void> result() {
    if (failed_) return std::unexpected(std::move(*failed_));
    return {};
  }

 private:
  Objects& out_;
  std::optional<Error> failed_;
};

// Every document of the stream through `sink`, with yaml_stream()'s errors.
Result<void> read_stream(io::Reader& reader, DocumentSink sink) {
  if (auto r = split_stream(reader, std::move(sink)); !r) {
    return wrap(std::move(r).error(), "cannot parse YAML stream");
  }
  return {};
}

Result<void> read_file_documents(const std::string& path, DocumentSink sink) {
  auto in = open_for_reading(path);
  if (!in) return wrap(std::move(in).error(), "cannot open file");
  return read_stream(**in, std::move(sink));
}

// Case matters and only the last extension counts: "a.yml" passes, "a.YAML" and "a.yaml.bak" do
// not.
bool has_yaml_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = name.substr(dot);
  return ext == ".yaml" || ext == ".yml";
}

// Depth first in byte order of names; links are described, never followed.
Result<void> walk_yaml_files(const fs::FileSystem& os, const std::string& path, bool is_dir,
                             const DocumentSink& out) {
  if (!is_dir) {
    const auto slash = path.rfind('/');
    if (!has_yaml_extension(slash == std::string::npos ? path : path.substr(slash + 1))) return {};
    // Each file gets its own splitter, so a document never runs on into the next file, while the
    // copied sink keeps one list and one first error for the whole walk.
    return read_file_documents(path, out);
  }
  auto names = os.read_dir(path);
  if (!names) return std::unexpected(std::move(names).error());
  for (const std::string& name : *names) {
    const std::string child = path == "/" ? "/" + name : path + "/" + name;
    // lstat() reports a link as a link, not as a folder, so linked folders are not descended into
    // and cannot make the walk loop. A link with a YAML name goes to the file branch, where
    // opening it does resolve it.
    struct stat st {};
    if (::lstat(child.c_str(), &st) != 0)
      return std::unexpected(fs::os_error("lstat", child, errno));
    if (auto r = walk_yaml_files(os, child, S_ISDIR(st.st_mode), out); !r) return r;
  }
  return {};
}

// Only the exact text "-" means standard input. Whatever exists and is not a directory, a pipe for
// example, is treated as a file.
Result<std::unique_ptr<Loader>> loader_of(const std::string& source, io::Reader& standard_input) {
  if (source == "-") return std::make_unique<StdinLoader>(standard_input);
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) {
    return wrap(fs::os_error("stat", source, errno), "cannot stat input source");
  }
  if (S_ISDIR(st.st_mode)) return std::make_unique<FolderLoader>(source);
  return std::make_unique<FileLoader>(source);
}

}  // namespace

Objects::Objects(const std::vector<kube::Unstructured>& objects) {
  packed_.reserve(objects.size());
  for (const kube::Unstructured& o : objects) push_back(o);
}

// Keeps the order, this list first, and leaves `more` empty. An empty list takes over the other's
// storage whole instead of moving element by element.
void Objects::append(Objects&& more) {
  if (packed_.empty()) {
    packed_ = std::move(more.packed_);
  } else {
    packed_.insert(packed_.end(), std::make_move_iterator(more.packed_.begin()),
                   std::make_move_iterator(more.packed_.end()));
  }
  more.packed_.clear();
}

// Builds a fresh object from the packed form, which stays in place. `i` must be below the size; it
// is not checked.
kube::Unstructured Objects::at(std::size_t i) const {
  kube::Unstructured u;
  u.value() = packed_[i].unpack();
  return u;
}

kube::Unstructured Objects::take(std::size_t i) {
  kube::Unstructured u = at(i);
  // The slot is filled with an empty object, which drops the packed data without shifting the
  // others: after take(0) on three objects, index 1 still names the second and at(0) gives an
  // empty object.
  packed_[i] = json::Packed(json::Value(json::Object()));
  return u;
}

std::vector<kube::Unstructured> Objects::unpack() const {
  std::vector<kube::Unstructured> out;
  out.reserve(packed_.size());
  for (std::size_t i = 0; i < packed_.size(); ++i) out.push_back(at(i));
  return out;
}

Result<std::vector<std::string>> yaml_stream(io::Reader& reader) {
  std::vector<std::string> out;
  if (auto r = read_stream(reader, [&out](std::string&& d) { out.push_back(std::move(d)); }); !r) {
    return std::unexpected(std::move(r).error());
  }
  return out;
}

// Stops at the first document that fails, unlike the loaders, whose reading goes on. The reserved
// room is a lower bound, since a Composition can add several objects.
Result<std::vector<kube::Unstructured>> to_objects(const std::vector<std::string>& documents) {
  std::vector<kube::Unstructured> out;
  out.reserve(documents.size());
  for (const std::string& doc : documents) {
    if (auto r = append_objects(doc, out); !r) return std::unexpected(std::move(r).error());
  }
  return out;
}

Result<Objects> StdinLoader::load() {
  Objects out;
  ObjectSink objects(out);
  // A reading error returns before result() is asked, which gives it precedence over an earlier
  // decoding error. FileLoader and FolderLoader keep the same order.
  if (auto r = read_stream(input_, objects.sink()); !r) {
    return wrap(std::move(r).error(), "cannot load YAML stream from stdin");
  }
  if (auto r = objects.result(); !r) return std::unexpected(std::move(r).error());
  return out;
}

Result<Objects> FileLoader::load() {
  Objects out;
  ObjectSink objects(out);
  if (auto r = read_file_documents(fs::clean(path_), objects.sink()); !r) {
    return wrap(std::move(r).error(), "cannot read file");
  }
  if (auto r = objects.result(); !r) return std::unexpected(std::move(r).error());
  return out;
}

Result<Objects> FolderLoader::load() {
  Objects out;
  ObjectSink objects(out);
  // The root was found a directory through its links, so it is walked through them too.
  struct stat st {};
  Result<void> walked = ::stat(path_.c_str(), &st) != 0
                            ? Result<void>(std::unexpected(fs::os_error("stat", path_, errno)))
                            : walk_yaml_files(*fs::new_os_filesystem(), path_,
                                              S_ISDIR(st.st_mode), objects.sink());
  if (!walked) return wrap(std::move(walked).error(), "cannot read folder");
  if (auto r = objects.result(); !r) return std::unexpected(std::move(r).error());
  return out;
}

// Objects follow the order of the sources. The first failing source ends the load, and its
// position counts from 0.
Result<Objects> MultiLoader::load() {
  Objects out;
  for (std::size_t i = 0; i < loaders_.size(); ++i) {
    auto objects = loaders_[i]->load();
    if (!objects) {
      return wrap(std::move(objects).error(),
                  "cannot load source at position " + std::to_string(i));
    }
    out.append(std::move(*objects));
  }
  return out;
}

Result<std::unique_ptr<Loader>> new_loader(std::string_view input, io::Reader& standard_input) {
  std::vector<std::string> sources;
  for (std::size_t start = 0;;) {
    const auto comma = input.find(',', start);
    // "a,b" gives substr(0, 1) and then, with no comma left, the rest from 2. Names are not
    // trimmed, and "a," yields an empty second name, which is looked up like any other and fails
    // at stat().
    sources.emplace_back(
        input.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (sources.size() == 1) return loader_of(sources.front(), standard_input);
  std::vector<std::unique_ptr<Loader>> loaders;
  for (const std::string& source : sources) {
    auto l = loader_of(source, standard_input);
    if (!l) return wrap(std::move(l).error(), "cannot create loader for " + gofmt::quote(source));
    loaders.push_back(std::move(*l));
  }
  return std::make_unique<MultiLoader>(std::move(loaders));
}

Result<std::unique_ptr<Loader>> new_loader(std::string_view input) {
  // Static because the loader reads from it after this function has returned. It does not own the
  // descriptor, so standard input is left open for the rest of the process.
  static FdReader standard_input(STDIN_FILENO, "/dev/stdin", false);
  return new_loader(input, standard_input);
}

}  // namespace velmora::internal::load
