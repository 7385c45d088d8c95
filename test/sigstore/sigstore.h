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

}  // namespace velmora::test::sigstore
