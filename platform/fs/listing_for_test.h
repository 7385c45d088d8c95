#pragma once

// What a filesystem holds, for tests to compare at once: its files below ".",
// in the walk's lexical order. A walk or read that fails fails the running test.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fs/filesystem.h"

namespace velmora::fs::testing {

// Every entry but directories, as "path=content".
inline std::vector<std::string> file_contents(const FileSystem& fs) {
  std::vector<std::string> out;
  auto ok = walk_tree(
      fs, ".",
      [&](const std::string& path, const FileInfo* info, const Error* err) -> Result<void> {
        if (err) return std::unexpected(*err);
        if (info->is_dir) return {};
        auto data = fs.read_file(path);
        if (!data) return std::unexpected(std::move(data).error());
        out.push_back(path + "=" + *data);
        return {};
      });
  EXPECT_TRUE(ok) << ok.error().text();
  return out;
}

// The path of every entry but directories.
inline std::vector<std::string> file_paths(const FileSystem& fs) {
  std::vector<std::string> out;
  auto ok = walk_tree(
      fs, ".",
      [&](const std::string& path, const FileInfo* info, const Error* err) -> Result<void> {
        if (err) return std::unexpected(*err);
        if (!info->is_dir) out.push_back(path);
        return {};
      });
  EXPECT_TRUE(ok) << ok.error().text();
  return out;
}

}  // namespace velmora::fs::testing
