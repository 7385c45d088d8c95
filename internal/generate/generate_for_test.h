#pragma once

// What the tests of the generate commands share: scratch files, the Go
// reference programs, and golden trees.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fs/filesystem.h"

namespace velmora::internal::generate::testing {

namespace sfs = std::filesystem;

inline constexpr std::string_view kScaffoldref = VELMORA_GOREF_SCAFFOLDREF;
inline constexpr std::string_view kYamlref = VELMORA_GOREF_YAMLREF;

inline void write(const sfs::path& p, const std::string& data) {
  sfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

inline std::string read(const sfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline unsigned mode_of(const sfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// The regular files below `root`, relative to it, sorted.
inline std::vector<std::string> tree_of(const sfs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : sfs::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && !e.is_symlink()) {
      out.push_back(sfs::relative(e.path(), root).string());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Every entry below `root` with what it holds: a file's bytes, "<dir>", or
// "-> target" for a link.
inline std::map<std::string, std::string> snapshot(const sfs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : sfs::recursive_directory_iterator(root)) {
    const std::string name = sfs::relative(e.path(), root).string();
    if (e.is_symlink()) {
      out[name] = "-> " + sfs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      out[name] = "<dir>";
    } else {
      out[name] = read(e.path());
    }
  }
  return out;
}

// What a shell command prints with `input` on its standard input, or a text
// saying that it failed.
inline std::string run_with_input(const std::string& command, const std::string& input) {
  char path[] = "/tmp/generate_input_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "cannot create a temporary file";
  const bool written =
      ::write(fd, input.data(), input.size()) == static_cast<ssize_t>(input.size());
  close(fd);
  std::string out;
  if (written) {
    FILE* pipe = popen((command + " < " + path).c_str(), "r");
    char buf[4096];
    std::size_t n = 0;
    while (pipe && (n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    if (!pipe || pclose(pipe) != 0) out = "reference program failed: " + command;
  }
  std::remove(path);
  return out;
}

inline std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The answer of test/goref/scaffoldref in `mode` for one file, without its
// final newline.
inline std::string scaffoldref(std::string_view mode, std::string_view name,
                               std::string_view text) {
  std::string answer =
      run_with_input(std::string(kScaffoldref) + " " + std::string(mode),
                     "{\"name\":" + json_string(name) + ",\"text\":" + json_string(text) + "}\n");
  if (answer.ends_with('\n')) answer.pop_back();
  return answer;
}

// The YAML Go's library writes for the document `yaml`, read as Kubernetes
// reads YAML.
inline std::string yamlref_round_trip(const std::string& yaml) {
  return run_with_input(std::string(kYamlref) + " -in yaml -out yaml", yaml);
}

// The files of `got` must be exactly the golden files, byte for byte: those
// under `dir`, and for any name `dir` lacks, the one under `base` (a variant
// keeps only the files in which it differs from its base).
// VELMORA_UPDATE_GOLDEN=1 rewrites `dir` from `got` instead; review the diff.
inline void expect_tree_golden(const std::string& dir, const fs::FileSystem& got,
                               const std::string& base = "") {
  std::map<std::string, std::string> files;
  auto walked = fs::walk_tree(
      got, ".",
      [&](const std::string& path, const fs::FileInfo* info, const Error* err) -> Result<void> {
        if (err) return std::unexpected(*err);
        if (!info->is_dir) files[path] = *got.read_file(path);
        return {};
      });
  ASSERT_TRUE(walked);
  auto golden = [&](const std::string& name) {
    const sfs::path own = sfs::path(dir) / name;
    return base.empty() || sfs::exists(own) ? own : sfs::path(base) / name;
  };
  const char* update = std::getenv("VELMORA_UPDATE_GOLDEN");
  if (update && std::string(update) == "1") {
    sfs::remove_all(dir);
    for (const auto& [name, data] : files) {
      if (base.empty() || read(sfs::path(base) / name) != data) write(sfs::path(dir) / name, data);
    }
    return;
  }
  std::vector<std::string> names;
  for (const auto& [name, data] : files) {
    names.push_back(name);
    EXPECT_EQ(data, read(golden(name))) << "golden file " << golden(name);
  }
  std::vector<std::string> expected = base.empty() ? tree_of(dir) : tree_of(base);
  if (!base.empty() && sfs::is_directory(dir)) {
    for (const auto& name : tree_of(dir)) {
      if (std::find(expected.begin(), expected.end(), name) == expected.end()) {
        expected.push_back(name);
      }
    }
    std::sort(expected.begin(), expected.end());
  }
  EXPECT_EQ(names, expected);
}

}  // namespace velmora::internal::generate::testing
