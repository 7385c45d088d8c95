/*
 * Keeps the lists of repositories that hold a blob, once in memory under a mutex and once as files
 * for later processes. Both go through put_first, which gives them their order and their limits.
 * Adding to a file means reading the old lines, putting the new one in front and renaming a
 * complete new file over the old. The file functions have no way to report a failure: a reader
 * gets an empty or shorter list and a writer just returns.
 */
#include "platform/oci/remote/locations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>

namespace velmora::oci::remote {
namespace {

// Puts `item` first in `list`, once, and keeps at most `keep` entries.
void put_first(std::vector<std::string>& list, std::string_view item, std::size_t keep) {
  // Erasing first makes a repeated item move instead of pushing another one out. With `keep` 4,
  // adding r3 to r5 r4 r3 r2 gives r3 r5 r4 r2, and r2 stays.
  auto it = std::find(list.begin(), list.end(), item);
  if (it != list.end()) list.erase(it);
  list.insert(list.begin(), std::string(item));
  if (list.size() > keep) list.resize(keep);
}

// The file of `digest` in `dir`; empty for a digest whose text could name
// anything but a plain file there.
std::string record_path(const std::string& dir, const Digest& digest) {
  // Only a-z and 0-9 pass, which leaves out '/' and '.', and with them any path that leads out of
  // `dir`.
  auto plain = [](const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
  };
  if (dir.empty() || !plain(digest.algorithm) || !plain(digest.hex)) return {};
  return dir + "/" + digest.algorithm + "-" + digest.hex;
}

// The lines of the file at `path`; none when it cannot be read.
std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return lines;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt the read before it moved any bytes, so it is tried again. Another
    // error is treated like the end of the file, and the lines complete so far still count.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > (64 << 10)) break;  // not a record of ours
  }
  ::close(fd);
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) break;  // an unfinished line is dropped
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// write may take only part of the data, so the rest is offered again. A result of 0 counts as a
// failure, which keeps the loop from spinning without progress.
bool write_whole(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

void BlobLocations::remember(std::string_view registry, std::string_view repository,
                             const Digest& digest) {
  // repositories() has to build its key in the same way. The newline keeps the registry and the
  // digest apart.
  std::string key = std::string(registry) + "\n" + digest.to_string();
  std::lock_guard lock(mu_);
  put_first(blobs_[std::move(key)], repository, kKept);
  // This list is shared by the registry's blobs, so it is longer than the one kept per blob.
  put_first(recent_[std::string(registry)], repository, 16);
}

std::vector<std::string> BlobLocations::repositories(std::string_view registry,
                                                     const Digest& digest) const {
  const std::string key = std::string(registry) + "\n" + digest.to_string();
  std::lock_guard lock(mu_);
  // find and not operator[], so that a question adds no empty entry. The list is returned as a
  // copy, which stays valid after the lock is gone.
  auto it = blobs_.find(key);
  return it == blobs_.end() ? std::vector<std::string>() : it->second;
}

std::vector<std::string> BlobLocations::recent_repositories(std::string_view registry,
                                                            std::size_t n) const {
  std::lock_guard lock(mu_);
  auto it = recent_.find(std::string(registry));
  if (it == recent_.end()) return {};
  // Clamped to what is held: asking for 8 of 3 gives 3 and does not run past the end.
  std::vector<std::string> out(it->second.begin(),
                               it->second.begin() + static_cast<std::ptrdiff_t>(
                                                        std::min(n, it->second.size())));
  return out;
}

std::vector<std::string> read_blob_record(const std::string& dir, std::string_view registry,
                                          const Digest& digest) {
  std::vector<std::string> out;
  const std::string path = record_path(dir, digest);
  if (path.empty()) return out;
  // The slash ends the registry's name: "reg:500/" is no prefix of "reg:5000/team/one".
  const std::string prefix = std::string(registry) + "/";
  for (const std::string& line : read_lines(path)) {
    if (line.size() > prefix.size() && line.starts_with(prefix))
      out.push_back(line.substr(prefix.size()));
  }
  return out;
}

void add_to_blob_record(const std::string& dir, std::string_view registry,
                        std::string_view repository, const Digest& digest) {
  const std::string path = record_path(dir, digest);
  if (path.empty() || registry.empty() || repository.empty()) return;
  const std::string line = std::string(registry) + "/" + std::string(repository);
  // A newline in a name would make two lines out of one when the record is read back.
  if (line.find('\n') != std::string::npos) return;
  std::vector<std::string> lines = read_lines(path);
  if (!lines.empty() && lines.front() == line) return;  // nothing new
  // Every registry's repositories share the file: keep a few of each.
  put_first(lines, line, 4 * BlobLocations::kKept);
  std::string text;
  for (const std::string& l : lines) text += l + "\n";

  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  static std::atomic<unsigned> serial{0};
  // The process id keeps processes apart and the serial the threads within one; O_EXCL refuses a
  // name that exists. The file lies beside its target because rename does not work across file
  // systems.
  const std::string aside = path + ".tmp-" + std::to_string(::getpid()) + "-" +
                            std::to_string(serial.fetch_add(1));
  const int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const bool written = write_whole(fd, text);
  // close comes first in the condition, so the descriptor is released even after a failed write,
  // and an error that shows only at close still prevents the rename. On failure the old record
  // stays in place.
  if (::close(fd) != 0 || !written || ::rename(aside.c_str(), path.c_str()) != 0)
    ::unlink(aside.c_str());
}

}  // namespace velmora::oci::remote
