#pragma once

// A field of raw bytes (Go's []byte): written in JSON as standard base64 text.

#include <string>
#include <string_view>

#include "platform/errors/error.h"
#include "platform/json/value.h"
#include "platform/kube/base64.h"

namespace velmora::kube {

struct Bytes {
  static constexpr std::string_view kGoName = "[]uint8";
  // Only a text (or null) is read; the decoder reports other values as Go does.
  static constexpr json::Kind kReadsFrom = json::Kind::kString;
  static constexpr std::string_view kReadsAs = "[]uint8";

  std::string data;

  // A base64 text decodes into `data` ("illegal base64 data at input byte N"
  // when it is not one); null reads as no bytes.
  Result<void> read_json(const json::Value& v) {
    if (v.is_null()) {
      data.clear();
      return {};
    }
    auto decoded = base64_decode(v.as_string());
    if (!decoded) return std::unexpected(std::move(decoded).error());
    data = std::move(*decoded);
    return {};
  }
  json::Value to_json() const { return base64_encode(data); }

  friend bool operator==(const Bytes&, const Bytes&) = default;
};

}  // namespace velmora::kube
