// Starts and stops the Docker daemons that a test run's processes share
// (dockerd.h): `dockerd_fixture start STATE [COUNT]` and
// `dockerd_fixture stop STATE`.

#include <cstdio>
#include <string>
#include <string_view>

#include "test/peers/dockerd.h"

int main(int argc, char** argv) {
  using velmora::test::peers::Dockerd;
  const std::string_view verb = argc > 1 ? argv[1] : "";
  const bool start = verb == "start" && (argc == 3 || argc == 4);
  if (!start && !(verb == "stop" && argc == 3)) {
    std::fprintf(stderr, "usage: dockerd_fixture start STATE [COUNT] | stop STATE\n");
    return 2;
  }
  std::size_t count = 1;
  if (start && argc == 4) {
    const std::string_view n = argv[3];
    if (n.empty() || n.size() > 3 || n.find_first_not_of("0123456789") != std::string_view::npos) {
      std::fprintf(stderr, "dockerd_fixture start: COUNT is a number, not %s\n", argv[3]);
      return 2;
    }
    count = std::stoul(argv[3]);
  }
  auto done = start ? Dockerd::start_shared(argv[2], count) : Dockerd::stop_shared(argv[2]);
  if (!done) {
    std::fprintf(stderr, "dockerd_fixture %s: %s\n", argv[1], done.error().text().c_str());
    return 1;
  }
  return 0;
}
