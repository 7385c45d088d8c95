/*
 * Drives an external Node.js signer from C++ tests and builds the data around it. install prepares
 * a directory and returns the Peers that sign uses to find it; callers check ready first, since
 * sign does not. sign exchanges data with the script through files in the work directory, and
 * keyless_case builds cases for its plan. keyless_image_configs writes a policy that accepts the
 * same identity, and mask_referrers makes text comparable between runs.
 */
#include "test/sigstore/sigstore.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/io/base64.h"
#include "platform/json/encode.h"
#include "platform/json/parse.h"

namespace velmora::test::sigstore {
namespace {

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

}  // namespace

Peers install(const std::string& dir) {
  const std::string cmd = "sh " + quoted(VELMORA_SIGSTORE_SETUP) + " " + quoted(dir);
  if (std::system(cmd.c_str()) != 0) return {.dir = dir, .why = "the npm set-up failed"};
  // The script can exit with 0 and still leave this file, whose text becomes the reason.
  if (std::filesystem::exists(dir + "/unavailable")) return {.dir = dir, .why = read_file(dir + "/unavailable")};
  return {.ready = true, .dir = dir};
}

Result<json::Value> sign(const Peers& peers, const json::Value& plan, const std::string& work_dir) {
  const std::string plan_file = work_dir + "/plan.json", out_file = work_dir + "/out.json",
                    log_file = work_dir + "/peer.log", script = peers.dir + "/peer.mjs";
  auto text = json::encode(plan);
  if (!text) return std::unexpected(std::move(text).error());
  // The temporary stream closes at the end of this statement, so the plan is on disk before node
  // starts.
  std::ofstream(plan_file) << *text;
  // The script resolves its packages from the directory they are installed in.
  std::error_code ec;
  std::filesystem::copy_file(VELMORA_SIGSTORE_SCRIPT, script,
                             std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return fail(Code::kInternal, "cannot copy the signer: " + ec.message());
  const std::string cmd = "timeout 240 node " + quoted(script) + " " + quoted(plan_file) + " " +
                          quoted(out_file) + " > " + quoted(log_file) + " 2>&1 < " + quoted(plan_file);
  // On POSIX systems this is the raw wait status, not the exit code: exit 1 shows as 256, and the
  // 124 that timeout gives after 240 seconds as 31744.
  if (int status = std::system(cmd.c_str()); status != 0)
    return fail(Code::kInternal, "the signer failed (status " + std::to_string(status) + "): " + read_file(log_file));
  auto out = json::parse(read_file(out_file));
  if (!out) return wrap(std::move(out).error(), "the signer's output");
  return out;
}

// The manifest travels as base64 so that its exact bytes, which the digest covers, survive the
// JSON.
json::Value keyless_case(const std::string& name, const std::string& repo,
                         const std::string& digest, const std::string& manifest, bool damaged) {
  return json::Object{{"name", name},
                      {"repo", repo},
                      {"digest", digest},
                      {"manifest", io::base64_encode(manifest)},
                      {"signer", "keyless"},
                      {"ca", "good"},
                      {"iss", kIssuer},
                      {"sub", kSubject},
                      {"tamper", damaged},
                      {"layout", "bundle"},
                      {"policy", json::Object{{"issuer", kIssuer}, {"subject", kSubject}}}};
}

// The prefix goes unquoted into a YAML flow mapping, so it must not hold a comma or a closing
// brace.
std::string keyless_image_configs(const std::string& prefix) {
  return std::string("  imageConfigs:\n"
                     "  - metadata: {name: signed}\n"
                     "    spec:\n"
                     "      matchImages: [{prefix: ") +
         prefix +
         "}]\n"
         "      verification:\n"
         "        provider: Cosign\n"
         "        cosign:\n"
         "          authorities:\n"
         "          - name: release\n"
         "            keyless:\n"
         "              identities:\n"
         "              - issuer: " + kIssuer + "\n"
         "                subject: " + kSubject + "\n";
}

std::string mask_referrers(std::string text) {
  const std::string marker = "referrer sha256:";
  // Replaces 64 characters without checking that they are hex digits: the 16 of the marker plus 64
  // become 19 in all.
  for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1))
    text.replace(at + marker.size(), 64, "REF");
  return text;
}

}  // namespace velmora::test::sigstore
