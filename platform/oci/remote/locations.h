#pragma once

// Where blobs are known to be held: the repositories of a registry that a blob
// was read from, found in or written to. A push into another repository of the
// same registry asks the registry to mount the blob from one of them instead
// of sending its bytes. What is known is a hint only: a registry that no
// longer holds the blob there answers with a plain upload.

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/oci/digest.h"

namespace velmora::oci::remote {

class BlobLocations {
 public:
  // Repositories kept per blob and registry, the latest first.
  static constexpr std::size_t kKept = 4;

  // Notes that `repository` of `registry` holds `digest`.
  void remember(std::string_view registry, std::string_view repository, const Digest& digest);
  // The repositories of `registry` known to hold `digest`, the latest first.
  std::vector<std::string> repositories(std::string_view registry, const Digest& digest) const;
  // Repositories of `registry` that blobs were last seen in, the latest first,
  // at most `n` of them.
  std::vector<std::string> recent_repositories(std::string_view registry, std::size_t n) const;

 private:
  mutable std::mutex mu_;
  // registry + '\n' + digest -> repositories, the latest first.
  std::unordered_map<std::string, std::vector<std::string>> blobs_;
  // registry -> repositories, the latest first.
  std::unordered_map<std::string, std::vector<std::string>> recent_;
};

// The record of blob locations kept in a directory, so that a later process
// knows them too: one small file per blob, named by its digest, with one
// "REGISTRY/REPOSITORY" line per repository, the latest first. Files are
// replaced whole (written aside and renamed), so a reader never sees a torn
// one; two processes that note the same blob at once may each lose the
// other's line, which costs a later push an upload, never a wrong result.
//
// The repositories the record in `dir` names for `digest` in `registry`; none
// when the directory or file is missing or unreadable.
std::vector<std::string> read_blob_record(const std::string& dir, std::string_view registry,
                                          const Digest& digest);
// Adds `repository` of `registry` to the record of `digest` in `dir` (made
// when missing). A failure to write is not an error: the record is a hint.
void add_to_blob_record(const std::string& dir, std::string_view registry,
                        std::string_view repository, const Digest& digest);

}  // namespace velmora::oci::remote
