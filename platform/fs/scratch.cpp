#include "platform/fs/scratch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include "platform/fs/filesystem.h"

namespace velmora::fs {

struct Scratch::Entry {
  std::string path;
  bool whole = true;              // the path itself, else its entries but `kept`
  std::vector<std::string> kept;  // names that were in the directory before
  int slot = -1;                  // where the handler finds it; -1 when every slot was taken
  bool watched = false;           // the scratch watch was told of it
};

namespace {

// The live entries, read by the signal handler: lock-free atomics only, and an entry
// stays untouched while it is published.
constexpr int kSlots = 4096;
std::atomic<Scratch::Entry*> g_slots[kSlots];
std::atomic<int> g_next{0};
// How many removals are walking the slots; an entry taken out of its slot is freed only
// when none is, so that no removal reads freed memory.
std::atomic<int> g_removers{0};

std::atomic<const ScratchWatch*> g_watch{nullptr};

// Deeper trees are left for their owner's ordinary clean-up; the bound keeps the
// handler's stack use small (one buffer per level).
constexpr int kMaxDepth = 64;

bool remove_at(int dirfd, const char* name, int depth);

// Removes the entries of the directory open at `fd`, except the names in `kept`.
void empty_dir(int fd, const std::vector<std::string>* kept, int depth) {
  alignas(8) char buf[2048];
  // Entries removed while the directory is read may make it skip others: read it
  // again until a pass removes nothing.
  for (int pass = 0; pass < 16; ++pass) {
    bool removed = false;
    if (::lseek(fd, 0, SEEK_SET) < 0) return;
    for (;;) {
      const ssize_t n = ::getdents64(fd, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* d = reinterpret_cast<const struct dirent64*>(buf + at);
        at += d->d_reclen;
        const char* name = d->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        bool keep = false;
        if (kept != nullptr) {
          for (const std::string& k : *kept) keep = keep || std::strcmp(k.c_str(), name) == 0;
        }
        if (!keep && remove_at(fd, name, depth)) removed = true;
      }
    }
    if (!removed) return;
  }
}

// Removes `name` in the directory open at `dirfd` (AT_FDCWD for the working directory)
// and, for a directory, all below it. True when it went.
bool remove_at(int dirfd, const char* name, int depth) {
  if (::unlinkat(dirfd, name, 0) == 0) return true;
  if (errno == ENOENT) return false;
  if ((errno != EISDIR && errno != EPERM) || depth >= kMaxDepth) return false;
  const int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  empty_dir(fd, nullptr, depth + 1);
  ::close(fd);
  return ::unlinkat(dirfd, name, AT_REMOVEDIR) == 0;
}

void remove_entry(const Scratch::Entry& e) {
  if (e.whole) {
    remove_at(AT_FDCWD, e.path.c_str(), 0);
    return;
  }
  const int fd = ::open(e.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  empty_dir(fd, &e.kept, 0);
  ::close(fd);
}

int publish(Scratch::Entry* e) {
  const int start = g_next.fetch_add(1, std::memory_order_relaxed);
  for (int i = 0; i < kSlots; ++i) {
    const int slot = (start + i) % kSlots;
    Scratch::Entry* empty = nullptr;
    if (g_slots[slot].compare_exchange_strong(empty, e)) return slot;
  }
  return -1;
}

void on_signal(int signo) {
  const int saved_errno = errno;
  remove_scratch();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(signo, &dfl, nullptr);
  // Blocked while this handler runs; delivered, with its default effect, on return.
  ::raise(signo);
  errno = saved_errno;
}

}  // namespace

Scratch::Scratch(Entry* entry) : entry_(entry) { entry_->slot = publish(entry_); }

Scratch Scratch::whole(std::string path) {
  return Scratch(new Entry{.path = std::move(path), .whole = true});
}

Result<Scratch> Scratch::new_entries_of(std::string dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return fail(Code::kInternal, "reading " + dir + ": " + ec.message());
  return Scratch(new Entry{.path = std::move(dir), .whole = false, .kept = std::move(names)});
}

Scratch::Scratch(Scratch&& other) noexcept : entry_(std::exchange(other.entry_, nullptr)) {}

Scratch& Scratch::operator=(Scratch&& other) noexcept {
  if (this != &other) {
    if (entry_ != nullptr) remove_entry(*entry_);
    release();
    entry_ = std::exchange(other.entry_, nullptr);
  }
  return *this;
}

Scratch::~Scratch() {
  if (entry_ != nullptr) remove_entry(*entry_);
  release();
}

void Scratch::keep() { release(); }

const std::string& Scratch::path() const {
  static const std::string none;
  return entry_ != nullptr ? entry_->path : none;
}

void Scratch::release() {
  if (entry_ == nullptr) return;
  if (entry_->slot >= 0) g_slots[entry_->slot].store(nullptr);
  if (const ScratchWatch* watch = g_watch.load(); entry_->watched && watch && watch->gone) {
    watch->gone(entry_->path);
  }
  while (g_removers.load() != 0) ::sched_yield();
  delete entry_;
  entry_ = nullptr;
}

Result<Scratch> make_scratch_dir(std::string_view prefix, std::string_view parent) {
  std::error_code ec;
  std::filesystem::path base = parent;
  if (parent.empty()) base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  // Registered before it exists, so that no interrupt finds it made but unknown; the
  // name is past guessing, so nobody else's entry is ever registered.
  for (int attempt = 0;; ++attempt) {
    Scratch scratch = Scratch::whole((base / (std::string(prefix) + random_suffix())).string());
    if (const ScratchWatch* watch = g_watch.load(); watch && watch->made) {
      scratch.entry_->watched = true;
      watch->made(scratch.path());
    }
    if (::mkdir(scratch.path().c_str(), 0700) == 0) return scratch;
    const int err = errno;
    scratch.keep();
    if (err != EEXIST || attempt == 100) {
      return fail(Code::kInternal,
                  "making a scratch directory in " + base.string() + ": " + std::strerror(err));
    }
  }
}

void watch_scratch_dirs(const ScratchWatch* watch) { g_watch.store(watch); }

std::string random_suffix() {
  static constexpr char kChars[] =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 12; ++i) out += kChars[rd() % (sizeof kChars - 1)];
  return out;
}

Result<Scratch> make_dirs(const std::string& path, unsigned perm) {
  std::vector<std::string> missing;  // innermost first
  for (std::string p = path;;) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::unexpected(os_error("mkdir", p, ENOTDIR));
      break;
    }
    if (errno != ENOENT) return std::unexpected(os_error("mkdir", p, errno));
    missing.push_back(p);
    const std::string parent = dir(p);
    if (parent == p || parent == "." || parent == "/") break;
    p = parent;
  }
  Scratch top;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // The first one is registered before it is made, as in make_scratch_dir.
    Scratch first = top.path().empty() ? Scratch::whole(*it) : Scratch();
    if (::mkdir(it->c_str(), static_cast<mode_t>(perm)) != 0) {
      const int err = errno;
      first.keep();
      if (err == EEXIST && top.path().empty()) continue;  // made by someone else meanwhile
      return std::unexpected(os_error("mkdir", *it, err));
    }
    if (top.path().empty()) top = std::move(first);
  }
  return top;
}

void remove_scratch() {
  g_removers.fetch_add(1);
  for (auto& slot : g_slots) {
    if (const Scratch::Entry* e = slot.load()) remove_entry(*e);
  }
  g_removers.fetch_sub(1);
}

void remove_scratch_on_signal() {
  for (const int signo : {SIGINT, SIGTERM}) {
    struct sigaction old {};
    if (::sigaction(signo, nullptr, &old) != 0) continue;
    if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) continue;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGINT);
    sigaddset(&sa.sa_mask, SIGTERM);
    sa.sa_flags = SA_RESTART;
    ::sigaction(signo, &sa, nullptr);
  }
}

}  // namespace velmora::fs
