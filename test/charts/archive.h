#pragma once

// Chart archives for tests, built in code.

#include <map>
#include <string>

namespace velmora::test {

// A gzipped tar archive of `files` (path -> content), every entry under `dir`/,
// as `tar czf` writes a chart directory.
std::string chart_archive(const std::string& dir, const std::map<std::string, std::string>& files);

}  // namespace velmora::test
