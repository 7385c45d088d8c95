/*
 * Gives tests file, process and FIFO helpers that mostly report trouble as a failure of the
 * running test and then carry on, so callers still get a value back. Directory watching joins a
 * scan of what exists with inotify events queued since construction. The waits for entries and
 * processes are bounded, while the FIFO read lasts until the write ends close.
 */
#include "test/tempdir/tempdir.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace velmora::test {

void write_file(const std::string& path, std::string_view text) {
  std::error_code ec;
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so a late write error shows in the stream state tested next.
  out.close();
  if (ec || !out) ADD_FAILURE() << "cannot write " << path;
}

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl = "/tmp/" + std::string(prefix) + "-XXXXXX";
  // mkdtemp replaces the six X's in place, so the buffer holds the real name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "cannot make a directory " << tmpl;
    return;
  }
  path = std::move(tmpl);
}

TempDir::~TempDir() {
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path, ec);
}

std::vector<std::string> TempDir::entries() const {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(path, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  if (ec) ADD_FAILURE() << "cannot list " << path << ": " << ec.message();
  std::sort(out.begin(), out.end());
  return out;
}

EntryWatch::EntryWatch(const std::string& dir) : dir_(dir) {
  fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd_ < 0 || ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
    ADD_FAILURE() << "cannot watch " << dir;
  }
}

EntryWatch::~EntryWatch() {
  if (fd_ >= 0) ::close(fd_);
}

std::string EntryWatch::wait(std::string_view prefix, int timeout_ms) const {
  std::error_code ec;
  // The watch began in the constructor, so an entry made before this scan is found here, and one
  // made after it arrives as an event.
  for (const auto& e : std::filesystem::directory_iterator(dir_, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(prefix)) return name;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  alignas(inotify_event) char buf[4096];
  while (fd_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{.fd = fd_, .events = POLLIN};
    // A timeout or an interrupted poll goes round again, where the time left is worked out afresh.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      // Records vary in size: len counts the name with its padding, so the step must include it.
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      const std::string name = ev->len > 0 ? ev->name : "";
      if (name.starts_with(prefix)) return name;
    }
  }
  return {};
}

bool end_process(int pid) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The command name may itself hold a parenthesis, so the last one is sought: in "7 (a) b) Z 1"
    // the state is Z.
    const auto paren = line.rfind(')');
    if (paren != std::string::npos && line.compare(paren, 3, ") Z") == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  return false;
}

std::string read_fifo_during(const std::string& path, const std::function<void()>& run) {
  // On Linux, opening a FIFO read-write doesn't block, and this writer lets the read-only open
  // below return at once.
  const int own_writer = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (own_writer < 0 || fd < 0) ADD_FAILURE() << "cannot open the FIFO " << path;
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0;) {
      got.append(buf, static_cast<std::size_t>(n));
    }
  });
  run();
  // This must come before the join: the reader sees end of file only when no write end is open.
  if (own_writer >= 0) ::close(own_writer);
  reader.join();
  if (fd >= 0) ::close(fd);
  return got;
}

}  // namespace velmora::test
