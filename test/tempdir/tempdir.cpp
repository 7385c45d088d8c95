#include "test/tempdir/tempdir.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

namespace velmora::test {

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl = "/tmp/" + std::string(prefix) + "-XXXXXX";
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

std::string read_fifo_during(const std::string& path, const std::function<void()>& run) {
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
  if (own_writer >= 0) ::close(own_writer);
  reader.join();
  if (fd >= 0) ::close(fd);
  return got;
}

}  // namespace velmora::test
