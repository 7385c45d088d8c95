#pragma once

// Entries of a transparency log as signatures carry them: the entry's body,
// the time the log integrated it, and the log's evidence that it did (a
// signed entry timestamp, an inclusion proof with a signed checkpoint, or both).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/vpkg/signature/trust_root.h"
#include "platform/errors/error.h"

namespace velmora::vpkg::signature {

struct InclusionProof {
  std::int64_t log_index = 0;
  std::int64_t tree_size = 0;
  std::string root_hash;            // raw bytes
  std::vector<std::string> hashes;  // raw bytes, leaf side first
  std::string checkpoint;           // the signed note, as text
};

struct TlogEntry {
  std::string body;  // the canonical body, raw bytes
  std::int64_t integrated_time = 0;
  std::int64_t log_index = 0;
  std::string log_id;                   // raw bytes
  std::string signed_entry_timestamp;  // raw signature bytes; empty: none
  std::optional<InclusionProof> proof;
};

// Checks that a log of `logs` holds the entry: the log is known and was valid
// at the integrated time, its signed entry timestamp (which signs that time)
// verifies, and so does its inclusion proof when it has one (leading to the
// root hash of a checkpoint the log signed). kPermissionDenied naming what
// failed.
Result<void> verify_tlog_entry(const TlogEntry& entry, const std::vector<TransparencyLog>& logs);

// The root of the Merkle tree that `proof` leads to from the leaf `leaf`
// (the entry's body), as RFC 6962 hashes it; kPermissionDenied when the proof
// does not fit the index and size.
Result<std::string> merkle_root_from_proof(std::string_view leaf, const InclusionProof& proof);

}  // namespace velmora::vpkg::signature
