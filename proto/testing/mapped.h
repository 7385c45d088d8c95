#pragma once

// Whether a shared library is mapped into this process, for tests of what a
// code path loads.

#include <fstream>
#include <string>
#include <string_view>

namespace velmora::proto::testing {

// True when a line of /proc/self/maps names `library`.
inline bool mapped(std::string_view library) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find(library) != std::string::npos) return true;
  }
  return false;
}

}  // namespace velmora::proto::testing
