// Starts and stops the Docker daemon that a test run's processes share
// (dockerd.h): `dockerd_fixture start STATE` and `dockerd_fixture stop STATE`.

#include <cstdio>
#include <string_view>

#include "test/peers/dockerd.h"

int main(int argc, char** argv) {
  using velmora::test::peers::Dockerd;
  if (argc != 3 || (std::string_view(argv[1]) != "start" && std::string_view(argv[1]) != "stop")) {
    std::fprintf(stderr, "usage: dockerd_fixture start|stop STATE\n");
    return 2;
  }
  auto done = std::string_view(argv[1]) == "start" ? Dockerd::start_shared(argv[2])
                                                   : Dockerd::stop_shared(argv[2]);
  if (!done) {
    std::fprintf(stderr, "dockerd_fixture %s: %s\n", argv[1], done.error().text().c_str());
    return 1;
  }
  return 0;
}
