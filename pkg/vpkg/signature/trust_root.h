#pragma once

// The trusted root of keyless verification: the certificate authorities that
// issue signing certificates, the transparency logs that record signatures and
// the certificate transparency logs that sign certificate timestamps, each with
// the period in which it may be relied on. Read from the JSON form of a
// trusted root (media type application/vnd.dev.sigstore.trustedroot+json).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/vpkg/signature/crypto.h"
#include "platform/errors/error.h"

namespace velmora::vpkg::signature {

struct TransparencyLog {
  std::string log_id;  // raw bytes: SHA-256 of the key's DER form
  PublicKey key;
  std::int64_t valid_from = 0;   // seconds since the epoch; 0: always
  std::int64_t valid_until = 0;  // 0: open
};

struct CertificateAuthority {
  // In the file's order: the issuing certificate first, the root last.
  std::vector<Certificate> chain;
  std::int64_t valid_from = 0;
  std::int64_t valid_until = 0;
};

struct TrustedRoot {
  std::vector<TransparencyLog> tlogs;
  std::vector<CertificateAuthority> authorities;
  std::vector<CtLog> ctlogs;
};

// Parses the JSON form. Fails with kInvalidArgument naming the entry that does
// not parse (bad base64, key or certificate, time).
Result<TrustedRoot> parse_trusted_root(std::string_view json_text);
// The public trusted root compiled into the tool (data/trusted_root.json).
std::string_view default_trusted_root_json();
// "2021-01-12T11:53:27Z" (fractions and offsets allowed) in seconds since the epoch.
Result<std::int64_t> parse_rfc3339(std::string_view text);

}  // namespace velmora::vpkg::signature
