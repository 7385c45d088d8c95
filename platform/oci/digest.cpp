/*
 * Computes SHA-256 digests with OpenSSL and checks data against them. Sha256 is the streaming hash
 * under the rest: sha256 feeds it one buffer, DigestWriter and VerifyingReader feed it data
 * passing through, and digest_of drains a reader into a DigestWriter. A hash takes its update
 * calls first and then a single finish.
 */
#include "platform/oci/digest.h"

#include <openssl/evp.h>

namespace velmora::oci {

struct Sha256::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
}
// Defined here because the unique_ptr needs the complete State to delete it.
Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  EVP_DigestUpdate(state_->ctx, data.data(), data.size());
}

Digest Sha256::finish() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(state_->ctx, md, &n);
  static constexpr char kHex[] = "0123456789abcdef";
  Digest d;
  // Two digits per byte: 32 bytes give 64, and the byte 0xa7 becomes "a7". The algorithm keeps the
  // default that Digest gives it.
  d.hex.resize(2 * n);
  for (unsigned i = 0; i < n; ++i) {
    d.hex[2 * i] = kHex[md[i] >> 4];
    d.hex[2 * i + 1] = kHex[md[i] & 15];
  }
  return d;
}

Digest sha256(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.finish();
}

Result<Digest> Digest::parse(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) {
    return fail(Code::kInvalidArgument, "cannot parse digest \"" + std::string(text) + "\"");
  }
  Digest d{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
  if (d.algorithm != "sha256") {
    return fail(Code::kInvalidArgument, "unsupported digest algorithm \"" + d.algorithm + "\"");
  }
  // Refusing upper case gives each digest one spelling, so digests can be compared as text.
  const bool hex_ok =
      d.hex.size() == 64 && d.hex.find_first_not_of("0123456789abcdef") == std::string::npos;
  if (!hex_ok) {
    return fail(Code::kInvalidArgument, "invalid sha256 digest \"" + std::string(text) +
                                            "\": want 64 lower-case hex digits");
  }
  return d;
}

Result<void> Digest::read_json(const json::Value& v) {
  // A null leaves the digest unchanged, and so does text that fails to parse.
  if (v.is_null()) return {};
  auto d = parse(v.as_string());
  if (!d) return std::unexpected(std::move(d).error());
  *this = std::move(*d);
  return {};
}

Result<void> DigestWriter::write(std::string_view data) {
  // Hashes and counts before passing the data on; without a next_ the writer only measures.
  hash_.update(data);
  size_ += static_cast<std::int64_t>(data.size());
  return next_ ? next_->write(data) : Result<void>{};
}

namespace {

// Bytes are handed out before the digest is known, so the data is verified only once read has
// returned 0 without an earlier error. A failed check is reported once and later reads return 0,
// so callers must act on the first error.
class VerifyingReader final : public io::Reader {
 public:
  VerifyingReader(std::unique_ptr<io::Reader> in, Digest want, std::int64_t size)
      : in_(std::move(in)), want_(std::move(want)), size_(size) {}
  Result<std::size_t> read(std::span<char> buf) override {
    if (checked_) return 0;
    auto n = in_->read(buf);
    if (!n) return n;
    if (*n > 0) {
      hash_.update(std::string_view(buf.data(), *n));
      seen_ += static_cast<std::int64_t>(*n);
      // Stops at the first excess byte count instead of draining the input. A negative size turns
      // both size checks off.
      if (size_ >= 0 && seen_ > size_) return mismatch_size();
      return n;
    }
    // A read of 0 bytes is taken as the end of input, so callers must pass a buffer that is not
    // empty.
    checked_ = true;
    if (size_ >= 0 && seen_ != size_) return mismatch_size();
    const Digest got = hash_.finish();
    if (got != want_) {
      return fail(Code::kDataLoss,
                  "digest mismatch: expected " + want_.to_string() + ", got " + got.to_string());
    }
    return 0;
  }

 private:
  std::unexpected<Error> mismatch_size() const {
    checked_ = true;
    // With 10 bytes expected, reading 12 reports "more", as the true total is unknown, while an
    // end after 8 reports 8.
    return fail(Code::kDataLoss, "size mismatch for " + want_.to_string() + ": expected " +
                                     std::to_string(size_) + " bytes, got " +
                                     (seen_ > size_ ? "more" : std::to_string(seen_)));
  }

  std::unique_ptr<io::Reader> in_;
  Digest want_;
  std::int64_t size_;
  std::int64_t seen_ = 0;
  Sha256 hash_;
  mutable bool checked_ = false;
};

}  // namespace

std::unique_ptr<io::Reader> verifying_reader(std::unique_ptr<io::Reader> in, Digest want,
                                             std::int64_t size) {
  return std::make_unique<VerifyingReader>(std::move(in), std::move(want), size);
}

Result<std::pair<Digest, std::int64_t>> digest_of(io::Reader& in) {
  DigestWriter w;
  auto n = io::copy(in, w);
  if (!n) return std::unexpected(std::move(n).error());
  return std::pair{w.finish(), w.size()};
}

}  // namespace velmora::oci
