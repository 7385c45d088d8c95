#include "pkg/vpkg/signature/tlog.h"

#include "platform/io/base64.h"
#include "platform/json/encode.h"

namespace velmora::vpkg::signature {
namespace {

std::string node_hash(std::string_view left, std::string_view right) {
  std::string buf(1, '\x01');
  buf.append(left);
  buf.append(right);
  return sha256_bytes(buf);
}

// The text a signed entry timestamp signs: the canonical JSON of the body (in
// base64), the integrated time, the log id (hex) and the log index.
std::string set_payload(const TlogEntry& e) {
  std::string out = "{\"body\":";
  json::append_string(out, io::base64_encode(e.body), false);
  out += ",\"integratedTime\":" + std::to_string(e.integrated_time) + ",\"logID\":";
  json::append_string(out, to_hex(e.log_id), false);
  out += ",\"logIndex\":" + std::to_string(e.log_index) + "}";
  return out;
}

// Checks the checkpoint (a signed note) with the log's key and that it names
// the proof's tree size and root hash.
Result<void> verify_checkpoint(const InclusionProof& p, const TransparencyLog& log) {
  const auto split = p.checkpoint.find("\n\n");
  if (split == std::string::npos)
    return fail(Code::kPermissionDenied, "the checkpoint is not a signed note");
  const std::string note = p.checkpoint.substr(0, split + 1);
  // origin, size, root hash
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < note.size();) {
    auto nl = note.find('\n', at);
    lines.push_back(note.substr(at, nl - at));
    at = nl + 1;
  }
  if (lines.size() < 3) return fail(Code::kPermissionDenied, "the checkpoint has too few lines");
  if (lines[1] != std::to_string(p.tree_size))
    return fail(Code::kPermissionDenied, "the checkpoint's tree size differs from the proof's");
  auto root = io::base64_decode(lines[2]);
  if (!root || *root != p.root_hash)
    return fail(Code::kPermissionDenied, "the checkpoint's root hash differs from the proof's");
  std::string_view sigs = std::string_view(p.checkpoint).substr(split + 2);
  while (!sigs.empty()) {
    auto nl = sigs.find('\n');
    std::string_view line = sigs.substr(0, nl);
    sigs = nl == std::string_view::npos ? std::string_view() : sigs.substr(nl + 1);
    // "— <name> <base64 of a 4-byte key hint and the signature>"
    auto last = line.rfind(' ');
    if (last == std::string_view::npos) continue;
    auto raw = io::base64_decode(line.substr(last + 1));
    if (!raw || raw->size() <= 4) continue;
    if (verify_signature(log.key, note, std::string_view(*raw).substr(4), "sha256")) return {};
  }
  return fail(Code::kPermissionDenied, "the checkpoint is not signed by the log");
}

}  // namespace

Result<std::string> merkle_root_from_proof(std::string_view leaf, const InclusionProof& proof) {
  if (proof.log_index < 0 || proof.log_index >= proof.tree_size)
    return fail(Code::kPermissionDenied, "the inclusion proof's index lies outside its tree");
  std::string leaf_input(1, '\x00');
  leaf_input.append(leaf);
  std::string r = sha256_bytes(leaf_input);
  auto fn = static_cast<std::uint64_t>(proof.log_index);
  auto sn = static_cast<std::uint64_t>(proof.tree_size - 1);
  for (const std::string& p : proof.hashes) {
    if (sn == 0) return fail(Code::kPermissionDenied, "the inclusion proof is too long");
    if ((fn & 1) || fn == sn) {
      r = node_hash(p, r);
      if (!(fn & 1)) {
        while (!(fn & 1) && fn != 0) {
          fn >>= 1;
          sn >>= 1;
        }
      }
    } else {
      r = node_hash(r, p);
    }
    fn >>= 1;
    sn >>= 1;
  }
  if (sn != 0) return fail(Code::kPermissionDenied, "the inclusion proof is too short");
  return r;
}

Result<void> verify_tlog_entry(const TlogEntry& entry, const std::vector<TransparencyLog>& logs) {
  const TransparencyLog* log = nullptr;
  for (const auto& l : logs)
    if (l.log_id == entry.log_id) log = &l;
  if (!log)
    return fail(Code::kPermissionDenied,
                "the transparency log " + to_hex(entry.log_id) + " is not in the trusted root");
  const std::int64_t t = entry.integrated_time;
  if ((log->valid_from && t < log->valid_from) || (log->valid_until && t > log->valid_until))
    return fail(Code::kPermissionDenied,
                "the transparency log was not valid at the entry's integrated time");
  // The integrated time is what a certificate's validity is checked at, so
  // it must be signed: an inclusion proof shows that the log holds the entry,
  // not when it took it.
  if (entry.signed_entry_timestamp.empty())
    return fail(
        Code::kPermissionDenied,
        "the log entry has no signed entry timestamp, so its integrated time is not signed");
  if (!verify_signature(log->key, set_payload(entry), entry.signed_entry_timestamp, "sha256"))
    return fail(Code::kPermissionDenied, "the signed entry timestamp does not verify");
  if (entry.proof) {
    auto root = merkle_root_from_proof(entry.body, *entry.proof);
    if (!root) return std::unexpected(std::move(root).error());
    if (*root != entry.proof->root_hash)
      return fail(Code::kPermissionDenied,
                  "the inclusion proof does not lead to the tree's root hash");
    return verify_checkpoint(*entry.proof, *log);
  }
  return {};
}

}  // namespace velmora::vpkg::signature
