#pragma once

// The npm signing peers of the signature verification tests: setup.sh
// installs them, peer.mjs signs images in a registry through a mock
// certificate authority and transparency log and gives an independent
// verifier's verdict on each (its header comment says what a plan holds).

#include <string>

#include "platform/errors/error.h"
#include "platform/json/value.h"

namespace velmora::test::sigstore {

struct Peers {
  bool ready = false;
  std::string dir;
  std::string why;  // when not ready: why not (for a skipped test)
};

// Installs the packages into `dir` unless they are there: not ready, saying
// why, when node, npm or the registry are not to be had.
Peers install(const std::string& dir);

// Runs the signer on `plan` in `work_dir` (its plan, output and log files go
// there) and returns what it wrote: {"trustedRoot": ..., "cases": [...]}.
Result<json::Value> sign(const Peers& peers, const json::Value& plan, const std::string& work_dir);

// The identity the end-to-end cases sign as and their ImageConfig accepts.
inline constexpr char kIssuer[] = "https://ci.example";
inline constexpr char kSubject[] = "https://ci.example/acme/release";

// A plan's case: a keyless signature bundle of the image `digest` (whose
// manifest is `manifest`) in `repo`, signed as kIssuer and kSubject; with
// `damaged`, its signature bytes are changed after signing.
json::Value keyless_case(const std::string& name, const std::string& repo,
                         const std::string& digest, const std::string& manifest, bool damaged);

// The `imageConfigs` lines of a project file's spec: one ImageConfig "signed"
// asking, for images beginning with `prefix`, for keyless verification by an
// authority "release" accepting kIssuer and kSubject.
std::string keyless_image_configs(const std::string& prefix);

// `text` with the 64 hex digits after every "referrer sha256:" turned into
// "REF": the digests of bundles signed afresh at every run.
std::string mask_referrers(std::string text);

}  // namespace velmora::test::sigstore
