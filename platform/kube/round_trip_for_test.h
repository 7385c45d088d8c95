#pragma once

// For the tests of API kinds: a document read as a record and written again
// must give the expected JSON bytes (declared field order) and, as YAML, the
// bytes the YAML reference program (test/goref/yamlref) writes for that JSON.
// Tests pass the program's path; an empty path skips the comparison with it
// (a build without a Go toolchain).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "platform/kube/codec.h"
#include "platform/kube/gvk.h"

namespace velmora::kube::testing {

// What `program -in <in> -out <out>` prints for `input`; nullopt when
// `program` is empty, and a text saying so when it fails.
inline std::optional<std::string> yamlref(std::string_view program, std::string_view in,
                                          std::string_view out, std::string_view input) {
  if (program.empty()) return std::nullopt;
  char path[] = "/tmp/kube_round_trip_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "cannot create a temporary file";
  const bool written = write(fd, input.data(), input.size()) == static_cast<ssize_t>(input.size());
  close(fd);
  std::string result;
  if (written) {
    const std::string command = std::string(program) + " -in " + std::string(in) + " -out " +
                                std::string(out) + " < " + path;
    FILE* pipe = popen(command.c_str(), "r");
    char buf[4096];
    std::size_t n = 0;
    while (pipe && (n = fread(buf, 1, sizeof buf, pipe)) > 0) result.append(buf, n);
    if (!pipe || pclose(pipe) != 0) result = "reference program failed: " + command;
  } else {
    result = "cannot write a temporary file";
  }
  std::remove(path);
  return result;
}

// Reads `yaml` as a T, checks its JSON bytes against `want_json` and its YAML
// bytes against the reference program's YAML of `want_json`, and checks that
// the JSON reads back to a record that writes the same JSON. When `canonical`
// is set, the document itself is already in the written form (nothing
// dropped, nothing added), so the reference program's YAML of the document
// must match too, and the JSON must read back to an equal record.
// Returns the record read.
template <Record T>
T expect_round_trip(std::string_view program, std::string_view yaml, std::string_view want_json,
                    bool canonical = true) {
  auto read = decode_yaml<T>(yaml);
  EXPECT_TRUE(read.has_value()) << read.error().text();
  if (!read) return T{};
  auto json = encode_json(*read);
  EXPECT_TRUE(json.has_value()) << json.error().text();
  if (!json) return *read;
  EXPECT_EQ(*json, want_json);
  auto written = encode_yaml(*read);
  EXPECT_TRUE(written.has_value()) << written.error().text();
  if (auto want = yamlref(program, "json", "yaml", want_json)) {
    EXPECT_EQ(*written, *want) << "YAML of the expected JSON";
  }
  if (auto want = yamlref(program, "yaml", "yaml", yaml); want && canonical) {
    EXPECT_EQ(*written, *want) << "YAML of the document";
  }
  auto again = decode_json<T>(*json);
  EXPECT_TRUE(again.has_value()) << again.error().text();
  if (again) {
    EXPECT_EQ(encode_json(*again).value_or(""), *json) << "the JSON read back writes otherwise";
    if (canonical) {
      EXPECT_TRUE(equal(*again, *read)) << "the JSON read back differs";
    }
  }
  return *read;
}

// Checks the four constants of a kind: its name, "Kind.group",
// "Kind.group/version" and its group-version-kind, against `want`.
inline void expect_kind_constants(std::string_view kind, std::string_view group_kind,
                                  std::string_view kind_api_version, const GroupVersionKind& gvk,
                                  const GroupVersionKind& want) {
  SCOPED_TRACE(want.kind);
  EXPECT_EQ(kind, want.kind);
  EXPECT_EQ(group_kind, want.kind + "." + want.group);
  EXPECT_EQ(kind_api_version, want.kind + "." + want.group + "/" + want.version);
  EXPECT_EQ(gvk, want);
}

}  // namespace velmora::kube::testing
