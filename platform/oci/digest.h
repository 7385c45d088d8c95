#pragma once

// Content digests: "sha256:" and 64 lower-case hexadecimal digits, and the
// SHA-256 hashing that makes them, over whole texts or streamed bytes.

#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/error.h"
#include "platform/io/io.h"
#include "platform/json/value.h"

namespace velmora::oci {

struct Digest {
  static constexpr std::string_view kGoName = "v1.Hash";
  static constexpr json::Kind kReadsFrom = json::Kind::kString;
  static constexpr std::string_view kReadsAs = "string";

  std::string algorithm = "sha256";
  std::string hex;

  // "sha256:<64 hex>"; other algorithms, hex of the wrong length or case, or a
  // text without ':' fail with kInvalidArgument.
  static Result<Digest> parse(std::string_view text);
  std::string to_string() const { return algorithm + ":" + hex; }

  // Its JSON form, a string (for the record codec).
  Result<void> read_json(const json::Value& v);
  json::Value to_json() const { return to_string(); }

  friend auto operator<=>(const Digest&, const Digest&) = default;
};

// SHA-256 of `data`.
Digest sha256(std::string_view data);

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  // The digest of everything given so far; the hasher cannot be used afterwards.
  Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A writer that hashes and counts what passes through it and forwards it to
// `next` (borrowed, may be null). close() closes `next`.
class DigestWriter final : public io::Writer {
 public:
  explicit DigestWriter(io::Writer* next = nullptr) : next_(next) {}
  Result<void> write(std::string_view data) override;
  Result<void> close() override { return next_ ? next_->close() : Result<void>{}; }
  std::int64_t size() const { return size_; }
  Digest finish() { return hash_.finish(); }

 private:
  io::Writer* next_;
  Sha256 hash_;
  std::int64_t size_ = 0;
};

// A reader over `in` (owned) that fails at the end of the stream with
// kDataLoss when the bytes read do not have `want`'s digest or `size` bytes
// (a negative size is not checked), naming both digests, so that no caller
// takes a blob whose source lied about it.
std::unique_ptr<io::Reader> verifying_reader(std::unique_ptr<io::Reader> in, Digest want,
                                             std::int64_t size);

// The digest and size of a whole stream.
Result<std::pair<Digest, std::int64_t>> digest_of(io::Reader& in);

}  // namespace velmora::oci
