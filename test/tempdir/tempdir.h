#pragma once

// A scratch directory for a test.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::test {

// A new directory /tmp/PREFIX-XXXXXX, removed with all it holds when the value
// goes (made writable first, for tests that take its permissions away). A
// directory that cannot be made fails the running test, and `path` is empty.
struct TempDir {
  explicit TempDir(std::string_view prefix = "velmora-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The names of the directory's entries, sorted. A directory that cannot be
  // read fails the running test.
  std::vector<std::string> entries() const;

  std::string path;
};

// Writes `text` to the file `path`, making its parent directories first. A
// file that cannot be written fails the running test.
void write_file(const std::string& path, std::string_view text);

// Watches the directory `dir` for new entries from its construction on.
class EntryWatch {
 public:
  explicit EntryWatch(const std::string& dir);
  ~EntryWatch();
  EntryWatch(const EntryWatch&) = delete;
  EntryWatch& operator=(const EntryWatch&) = delete;
  // Waits until an entry whose name begins with `prefix` is made in the directory, or
  // is there already, for up to `timeout_ms`: its name, or empty when none came.
  std::string wait(std::string_view prefix, int timeout_ms) const;

 private:
  std::string dir_;
  int fd_ = -1;
};

// Waits up to two seconds for the process `pid`, which a test started, to end (a zombie
// waiting for whoever adopted it counts as ended); true when it did. One still running
// then is killed, so that a failing test leaves nothing behind.
bool end_process(int pid);

// What is written into the FIFO at `path` while `run` runs. A write end of its own is
// held open meanwhile, so the read ends once `run` returns even when nothing wrote.
std::string read_fifo_during(const std::string& path, const std::function<void()>& run);

}  // namespace velmora::test
