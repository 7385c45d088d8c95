#include "pkg/vpkg/parser/parser.h"

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/vpkg/parser/documents.h"
#include "platform/json/value.h"
#include "platform/kube/codec.h"
#include "platform/yaml/reader.h"

namespace velmora::vpkg::parser {
namespace {

bool is_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// The document's tree, with the messages Kubernetes' YAML decoding gives.
Result<json::Value> read_document(const std::string& doc) {
  auto value = velmora::yaml::parse(doc);
  if (!value) return std::unexpected(kube::codec::yaml_syntax_error(std::move(value).error()));
  return value;
}

// `e`, naming where in the stream the document stands when that is known.
std::unexpected<Error> failed_at(Error e, const std::optional<std::string>& where) {
  return std::unexpected(where ? Error::wrap(std::move(e), *where) : std::move(e));
}

}  // namespace

bool is_empty_yaml(std::string_view document) {
  std::size_t at = 0;
  while (at <= document.size()) {
    std::size_t eol = document.find('\n', at);
    if (eol == std::string_view::npos) eol = document.size();
    std::string_view line = document.substr(at, eol - at);
    while (!line.empty() && is_space(static_cast<unsigned char>(line.front())))
      line.remove_prefix(1);
    // U+00A0 and U+0085 are white space too; other Unicode spaces never begin YAML content.
    while (line.starts_with("\xc2\xa0") || line.starts_with("\xc2\x85")) {
      line.remove_prefix(2);
      while (!line.empty() && is_space(static_cast<unsigned char>(line.front())))
        line.remove_prefix(1);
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

Result<void> Parser::parse_each(const Ctx& ctx, std::unique_ptr<ReadCloser> stream,
                                const ObjectVisitor& visit) const {
  auto pkg = parse(ctx, std::move(stream));
  if (!pkg) return std::unexpected(std::move(pkg).error());
  // The stream order of metadata and other objects is not kept by a Package.
  std::size_t index = 0;
  for (auto& o : pkg->meta) {
    if (auto r = visit(std::move(o), true, index++); !r) return r;
  }
  for (auto& o : pkg->objects) {
    if (auto r = visit(std::move(o), false, index++); !r) return r;
  }
  return {};
}

Result<void> Parser::parse_each_encoded(const Ctx& ctx, std::unique_ptr<ReadCloser> stream,
                                        const EncodedVisitor& visit) const {
  return parse_each(ctx, std::move(stream),
                    [&visit](std::unique_ptr<kube::Object> o, bool meta, std::size_t index) {
                      json::Value json = o->to_json();
                      return visit(EncodedObject{std::move(o), std::move(json), meta}, index);
                    });
}

Result<PackageParser::Decoded> PackageParser::decode(
    const std::string& doc, const std::optional<std::string>& where) const {
  // Read once; both schemes decode the same tree.
  auto value = read_document(doc);
  if (!value) return failed_at(std::move(value).error(), where);
  auto meta = meta_scheme_->decode(*value);
  if (meta) return Decoded{std::move(*meta), true};
  if (!kube::is_not_registered(meta.error())) return failed_at(std::move(meta).error(), where);
  auto obj = obj_scheme_->decode(*value);
  if (!obj) return failed_at(std::move(obj).error(), where);
  return Decoded{std::move(*obj), false};
}

Result<EncodedObject> PackageParser::decode_encoded(const std::string& doc,
                                                    const std::optional<std::string>& where) const {
  auto value = read_document(doc);
  if (!value) return failed_at(std::move(value).error(), where);
  auto meta = meta_scheme_->decode(*value);
  if (meta) {
    json::Value json = (*meta)->to_json();
    return EncodedObject{std::move(*meta), std::move(json), true};
  }
  if (!kube::is_not_registered(meta.error())) return failed_at(std::move(meta).error(), where);
  auto obj = obj_scheme_->reencode(std::move(*value));
  if (!obj) return failed_at(std::move(obj).error(), where);
  return EncodedObject{std::move(obj->empty), std::move(obj->json), false};
}

namespace {

// Documents of one stream decoded on a few threads. Jobs are numbered in
// stream order; of several failures the one of the earliest job is kept, as a
// reader going through the stream in order would have met it first, and jobs
// after a failed one are not started. The first documents are decoded on the
// calling thread: a small stream is done before threads would pay off.
class Workers {
 public:
  using Work = std::function<Result<void>(const std::string& doc,
                                          std::optional<std::string> where, std::size_t index)>;
  Workers(Work work, int threads) : work_(std::move(work)), threads_wanted_(threads) {
    limit_ = 4 * static_cast<std::size_t>(threads);
  }
  ~Workers() { (void)finish(); }

  // Runs or queues a job, first waiting while the queue is full; false once a
  // job failed.
  bool add(std::string doc, std::optional<std::string> where) {
    if (threads_.empty() && inline_bytes_ < kInlineBytes) {
      inline_bytes_ += doc.size();
      const std::size_t index = next_++;
      if (auto r = work_(doc, std::move(where), index); !r) {
        first_.emplace(index, std::move(r).error());
        failed_ = true;
      }
      spare_.push_back(std::move(doc));
      return !failed_;
    }
    if (threads_.empty()) {
      for (int i = 0; i < threads_wanted_; ++i) threads_.emplace_back([this] { loop(); });
    }
    std::unique_lock lock(mu_);
    room_.wait(lock, [this] { return pending_ < limit_ || failed_; });
    if (failed_) return false;
    queue_.push_back({std::move(doc), std::move(where), next_++});
    ++pending_;
    work_ready_.notify_one();
    return true;
  }

  // A buffer of a finished job for the next document, or an empty one. The
  // reader's buffers go round between it and the workers: a document read
  // into memory the workers just freed on another thread would be written to
  // fresh pages every time.
  std::string spare() {
    std::lock_guard lock(mu_);
    if (spare_.empty()) return {};
    std::string s = std::move(spare_.back());
    spare_.pop_back();
    return s;
  }

  // Waits for every queued job; the earliest job's error, if any.
  Result<void> finish() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    work_ready_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
    if (first_) return std::unexpected(first_->second);
    return {};
  }

 private:
  static constexpr std::size_t kInlineBytes = 16 << 10;

  struct Job {
    std::string doc;
    std::optional<std::string> where;
    std::size_t index;
  };

  void loop() {
    while (true) {
      std::unique_lock lock(mu_);
      work_ready_.wait(lock, [this] { return !queue_.empty() || closed_; });
      if (queue_.empty()) return;
      Job job = std::move(queue_.front());
      queue_.pop_front();
      const bool skip = first_ && first_->first < job.index;
      lock.unlock();
      Result<void> r;
      if (!skip) r = work_(job.doc, std::move(job.where), job.index);
      lock.lock();
      spare_.push_back(std::move(job.doc));
      if (!r && (!first_ || job.index < first_->first)) {
        first_.emplace(job.index, std::move(r).error());
        failed_ = true;
      }
      --pending_;
      // The reader waits for room only when the queue is full; it is woken
      // once the queue is half empty (or a job failed), so that it queues
      // several documents per wake instead of one per finished job.
      if (failed_ || pending_ == limit_ / 2) room_.notify_all();
    }
  }

  Work work_;
  int threads_wanted_;
  std::size_t limit_;
  std::size_t inline_bytes_ = 0;
  std::mutex mu_;
  std::condition_variable work_ready_;
  std::condition_variable room_;
  std::deque<Job> queue_;
  std::vector<std::string> spare_;  // at most one per job in flight
  std::size_t pending_ = 0;  // queued or running
  std::size_t next_ = 0;
  bool closed_ = false;
  bool failed_ = false;
  std::optional<std::pair<std::size_t, Error>> first_;
  std::vector<std::thread> threads_;
};

// One worker per processor the process may run on (its affinity, which
// `taskset` and container limits narrow), not per processor of the machine:
// more workers than that only take turns and each holds documents in memory.
int worker_threads() {
  unsigned n = std::thread::hardware_concurrency();
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    n = static_cast<unsigned>(CPU_COUNT(&set));
  }
  return static_cast<int>(std::clamp(n, 1u, 8u));
}

// Reads the documents of `stream` and hands each that is not empty to `work`
// on a few threads, closing the stream at the end.
Result<void> work_on_documents(std::unique_ptr<ReadCloser> stream, Workers::Work work) {
  if (!stream) return {};
  struct Closer {
    ReadCloser& s;
    ~Closer() { (void)s.close(); }
  } closer{*stream};
  Workers workers(std::move(work), worker_threads());
  DocumentReader reader(*stream);
  while (true) {
    auto doc = reader.next(workers.spare());
    if (!doc) {
      // An error of an earlier document comes first.
      if (auto r = workers.finish(); !r) return r;
      return std::unexpected(std::move(doc).error());
    }
    if (!*doc) break;
    if (is_empty_yaml(**doc)) continue;
    // Where the stream is now is where a reader in order would report an
    // error of this document.
    if (!workers.add(std::move(**doc), stream->annotate())) break;
  }
  return workers.finish();
}

}  // namespace

Result<void> PackageParser::parse_each(const Ctx&, std::unique_ptr<ReadCloser> stream,
                                       const ObjectVisitor& visit) const {
  return work_on_documents(std::move(stream),
                           [this, &visit](const std::string& doc, std::optional<std::string> where,
                                          std::size_t index) -> Result<void> {
                             auto d = decode(doc, where);
                             if (!d) return std::unexpected(std::move(d).error());
                             return visit(std::move(d->object), d->meta, index);
                           });
}

Result<void> PackageParser::parse_each_encoded(const Ctx&, std::unique_ptr<ReadCloser> stream,
                                               const EncodedVisitor& visit) const {
  return work_on_documents(std::move(stream),
                           [this, &visit](const std::string& doc, std::optional<std::string> where,
                                          std::size_t index) -> Result<void> {
                             auto d = decode_encoded(doc, where);
                             if (!d) return std::unexpected(std::move(d).error());
                             return visit(std::move(*d), index);
                           });
}

Result<Package> PackageParser::parse(const Ctx& ctx, std::unique_ptr<ReadCloser> stream) const {
  struct Slot {
    std::unique_ptr<kube::Object> object;
    bool meta = false;
  };
  std::mutex mu;
  std::map<std::size_t, Slot> slots;
  auto r = parse_each(
      ctx, std::move(stream),
      [&](std::unique_ptr<kube::Object> o, bool meta, std::size_t index) -> Result<void> {
        std::lock_guard lock(mu);
        slots.emplace(index, Slot{std::move(o), meta});
        return {};
      });
  if (!r) return std::unexpected(std::move(r).error());
  Package pkg;
  for (auto& [index, slot] : slots) {
    (slot.meta ? pkg.meta : pkg.objects).push_back(std::move(slot.object));
  }
  return pkg;
}

std::unique_ptr<Parser> new_parser(std::shared_ptr<const kube::Scheme> meta_scheme,
                                   std::shared_ptr<const kube::Scheme> obj_scheme) {
  return std::make_unique<PackageParser>(std::move(meta_scheme), std::move(obj_scheme));
}

}  // namespace velmora::vpkg::parser
