/*
 * Turns the JSON form of a trusted root into a TrustedRoot and gives out the copy compiled into
 * the tool. parse_trusted_root reads the document once and walks three lists with one shared loop:
 * both kinds of log go through the same entry parser, while authorities are decoded certificate by
 * certificate. Validity periods are read as RFC 3339 times and kept as epoch seconds, with 0 for
 * an open side. An absent list leaves its vector empty, but the first bad entry ends the parse
 * with an error naming list and index, so no half-filled root is returned.
 */
#include "pkg/vpkg/signature/trust_root.h"

#include <cstdio>
#include <ctime>

#include "platform/io/base64.h"
#include "platform/json/parse.h"

namespace velmora::vpkg::signature {
namespace embedded {
// Declared ahead of the generated include below, in the same namespace, because the table taken
// from there is read through `bytes`.
struct EmbeddedFile {
  std::string_view name;
  std::string_view bytes;
};
}  // namespace embedded
}  // namespace velmora::vpkg::signature

#include "trusted_root.gen.inc"

namespace velmora::vpkg::signature {
namespace {

const json::Value* member(const json::Value& v, std::string_view key) { return v.find(key); }

// A missing member and one that is not a string both come back as empty text, so callers cannot
// tell them apart.
std::string text_of(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_string() ? m->as_string() : std::string();
}

// Gives {start, end}, where 0 means no bound on that side; no validFor at all gives {0, 0}. A time
// that is present but does not parse is an error, not an open bound.
Result<std::pair<std::int64_t, std::int64_t>> valid_for(const json::Value& entry) {
  std::pair<std::int64_t, std::int64_t> out{0, 0};
  const json::Value* v = member(entry, "validFor");
  if (!v) return out;
  if (std::string s = text_of(*v, "start"); !s.empty()) {
    auto t = parse_rfc3339(s);
    if (!t) return std::unexpected(std::move(t).error());
    out.first = *t;
  }
  if (std::string e = text_of(*v, "end"); !e.empty()) {
    auto t = parse_rfc3339(e);
    if (!t) return std::unexpected(std::move(t).error());
    out.second = *t;
  }
  return out;
}

Result<TransparencyLog> parse_log(const json::Value& entry) {
  const json::Value* pk = member(entry, "publicKey");
  if (!pk) return fail(Code::kInvalidArgument, "no publicKey");
  auto der = io::base64_decode(text_of(*pk, "rawBytes"));
  if (!der) return wrap(std::move(der).error(), "publicKey.rawBytes");
  auto key = parse_public_key_der(*der);
  if (!key) return wrap(std::move(key).error(), "publicKey.rawBytes");
  // For logs the period sits inside publicKey; for certificate authorities it sits on the entry
  // itself.
  auto period = valid_for(*pk);
  if (!period) return wrap(std::move(period).error(), "publicKey.validFor");
  TransparencyLog log{.log_id = sha256_bytes(*der), .key = std::move(*key),
                      .valid_from = period->first, .valid_until = period->second};
  if (const json::Value* id = member(entry, "logId")) {
    auto raw = io::base64_decode(text_of(*id, "keyId"));
    if (!raw) return wrap(std::move(raw).error(), "logId.keyId");
    // An explicit id replaces the key's hash set above; an empty one leaves the hash in place.
    if (!raw->empty()) log.log_id = *raw;
  }
  return log;
}

}  // namespace

Result<std::int64_t> parse_rfc3339(std::string_view text) {
  std::tm tm{};
  int consumed = 0;
  // sscanf needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  // %n stores how many characters were read and is not counted in the result, so six fields make a
  // full match. The fraction and zone are then read by hand from that offset.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed) != 6) {
    return fail(Code::kInvalidArgument, "not an RFC 3339 time: \"" + s + "\"");
  }
  // struct tm counts years from 1900 and months from 0: 2021-01 becomes 121 and 0.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm takes the fields as UTC whatever the local zone; a written offset is corrected below.
  std::int64_t t = static_cast<std::int64_t>(timegm(&tm));
  std::size_t i = static_cast<std::size_t>(consumed);
  // Fractions are dropped, not rounded: 27.9 seconds counts as 27.
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  }
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) return t;
  int oh = 0, om = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-') &&
      std::sscanf(s.c_str() + i + 1, "%2d:%2d", &oh, &om) == 2) {
    // Local time ahead of UTC is moved back: 12:00:00+02:00 gives off = 7200 and t - 7200, which
    // is 10:00:00 UTC.
    const std::int64_t off = oh * 3600 + om * 60;
    return s[i] == '+' ? t - off : t + off;
  }
  // Reached when neither Z nor a full offset follows, so a time without a zone is refused.
  return fail(Code::kInvalidArgument, "not an RFC 3339 time: \"" + s + "\"");
}

Result<TrustedRoot> parse_trusted_root(std::string_view json_text) {
  auto doc = json::parse(json_text);
  if (!doc) return wrap(std::move(doc).error(), "trusted root");
  if (!doc->is_object()) return fail(Code::kInvalidArgument, "trusted root: not a JSON object");
  TrustedRoot root;
  // Runs fn over the list under `key` and stops at its first failure. The index grows only after a
  // success, so a bad second log is reported as tlogs[1].
  auto each = [&](std::string_view key, auto&& fn) -> Result<void> {
    const json::Value* list = doc->find(key);
    if (!list) return {};
    if (!list->is_array())
      return fail(Code::kInvalidArgument, "trusted root: " + std::string(key) + " is not a list");
    std::size_t i = 0;
    for (const json::Value& entry : list->as_array()) {
      if (auto r = fn(entry); !r)
        return wrap(std::move(r).error(),
                    "trusted root: " + std::string(key) + "[" + std::to_string(i) + "]");
      ++i;
    }
    return {};
  };
  if (auto r = each("tlogs", [&](const json::Value& e) -> Result<void> {
        auto log = parse_log(e);
        if (!log) return std::unexpected(std::move(log).error());
        root.tlogs.push_back(std::move(*log));
        return {};
      });
      !r)
    return std::unexpected(std::move(r).error());
  // Entries have the same shape as those of tlogs, so parse_log serves both and its fields are
  // copied over.
  if (auto r = each("ctlogs", [&](const json::Value& e) -> Result<void> {
        auto log = parse_log(e);
        if (!log) return std::unexpected(std::move(log).error());
        root.ctlogs.push_back(CtLog{.log_id = log->log_id, .key = log->key,
                                    .valid_from = log->valid_from,
                                    .valid_until = log->valid_until});
        return {};
      });
      !r)
    return std::unexpected(std::move(r).error());
  if (auto r = each("certificateAuthorities", [&](const json::Value& e) -> Result<void> {
        CertificateAuthority ca;
        const json::Value* chain = e.find("certChain");
        const json::Value* certs = chain ? chain->find("certificates") : nullptr;
        if (!certs || !certs->is_array()) return fail(Code::kInvalidArgument, "no certChain");
        for (const json::Value& c : certs->as_array()) {
          auto der = io::base64_decode(text_of(c, "rawBytes"));
          if (!der) return wrap(std::move(der).error(), "certificate rawBytes");
          auto cert = parse_certificate_der(*der);
          if (!cert) return std::unexpected(std::move(cert).error());
          ca.chain.push_back(std::move(*cert));
        }
        // An authority without certificates could anchor no chain, so it is refused here instead
        // of being kept.
        if (ca.chain.empty()) return fail(Code::kInvalidArgument, "empty certChain");
        auto period = valid_for(e);
        if (!period) return wrap(std::move(period).error(), "validFor");
        ca.valid_from = period->first;
        ca.valid_until = period->second;
        root.authorities.push_back(std::move(ca));
        return {};
      });
      !r)
    return std::unexpected(std::move(r).error());
  return root;
}

std::string_view default_trusted_root_json() { return embedded::kTrustedRoot[0].bytes; }

}  // namespace velmora::vpkg::signature
