#include "platform/json/packed.h"

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace velmora::json {
namespace {

// A node is a tag byte: its kind in the top three bits and, in the low five,
// a number below 31 (a length, a count, a boolean, a small integer) or 31,
// when the number less 31 follows as a base-128 varint. An integer is that
// number zig-zag encoded; a double its eight bytes; a text its bytes; an
// array its elements; an object each member's key (a varint length and the
// bytes) and value.
constexpr unsigned kInline = 31;

void put_varint(std::string& out, std::uint64_t n) {
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7f) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
}

void put_head(std::string& out, Kind kind, std::uint64_t n) {
  const unsigned k = static_cast<unsigned>(kind) << 5;
  if (n < kInline) {
    out.push_back(static_cast<char>(k | static_cast<unsigned>(n)));
    return;
  }
  out.push_back(static_cast<char>(k | kInline));
  put_varint(out, n - kInline);
}

void put_text(std::string& out, std::string_view text) {
  put_varint(out, text.size());
  out.append(text);
}

std::uint64_t zigzag(std::int64_t i) {
  return (static_cast<std::uint64_t>(i) << 1) ^ static_cast<std::uint64_t>(i >> 63);
}

std::int64_t unzigzag(std::uint64_t n) {
  return static_cast<std::int64_t>(n >> 1) ^ -static_cast<std::int64_t>(n & 1);
}

class Reader {
 public:
  explicit Reader(std::string_view bytes) : at_(bytes.data()) {}
  unsigned char byte() { return static_cast<unsigned char>(*at_++); }
  std::uint64_t varint() {
    std::uint64_t n = 0;
    for (int shift = 0;; shift += 7) {
      const unsigned char b = byte();
      n |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if (b < 0x80) return n;
    }
  }
  std::string_view take(std::size_t n) {
    std::string_view s(at_, n);
    at_ += n;
    return s;
  }

 private:
  const char* at_;
};

}  // namespace

Packed::Packed() { put_head(bytes_, Kind::kNull, 0); }

Packed::Packed(const Value& value) {
  struct Frame {
    const Value* container;
    std::size_t next;
  };
  std::vector<Frame> open;
  const auto put = [&](const Value& v) {
    switch (v.kind()) {
      case Kind::kNull:
        put_head(bytes_, Kind::kNull, 0);
        break;
      case Kind::kBool:
        put_head(bytes_, Kind::kBool, v.as_bool() ? 1 : 0);
        break;
      case Kind::kInt:
        put_head(bytes_, Kind::kInt, zigzag(v.as_int()));
        break;
      case Kind::kDouble: {
        put_head(bytes_, Kind::kDouble, 0);
        const double d = v.as_double();
        char raw[sizeof d];
        std::memcpy(raw, &d, sizeof d);
        bytes_.append(raw, sizeof d);
        break;
      }
      case Kind::kString:
        put_head(bytes_, Kind::kString, v.as_string().size());
        bytes_.append(v.as_string());
        break;
      case Kind::kArray:
        put_head(bytes_, Kind::kArray, v.as_array().size());
        if (!v.as_array().empty()) open.push_back({&v, 0});
        break;
      case Kind::kObject:
        put_head(bytes_, Kind::kObject, v.as_object().size());
        if (!v.as_object().empty()) open.push_back({&v, 0});
        break;
    }
  };
  put(value);
  while (!open.empty()) {
    Frame& f = open.back();
    const Value& c = *f.container;
    const std::size_t size = c.is_array() ? c.as_array().size() : c.as_object().size();
    if (f.next == size) {
      open.pop_back();
      continue;
    }
    const std::size_t i = f.next++;
    // `f` is not used past this point: put() may grow the list it lives in.
    if (c.is_array()) {
      put(c.as_array()[i]);
    } else {
      const auto& member = *(c.as_object().begin() + static_cast<std::ptrdiff_t>(i));
      put_text(bytes_, member.first);
      put(member.second);
    }
  }
  bytes_.shrink_to_fit();
}

Value Packed::unpack() const {
  struct Frame {
    Value* container;
    std::size_t left;
  };
  std::vector<Frame> open;
  Reader in(bytes_);
  const auto read = [&](Value& into) {
    const unsigned char tag = in.byte();
    const auto kind = static_cast<Kind>(tag >> 5);
    std::uint64_t n = tag & kInline;
    if (n == kInline) n += in.varint();
    switch (kind) {
      case Kind::kNull:
        into = nullptr;
        break;
      case Kind::kBool:
        into = n != 0;
        break;
      case Kind::kInt:
        into = Value(static_cast<long long>(unzigzag(n)));
        break;
      case Kind::kDouble: {
        double d = 0;
        std::memcpy(&d, in.take(sizeof d).data(), sizeof d);
        into = d;
        break;
      }
      case Kind::kString:
        into = std::string(in.take(n));
        break;
      case Kind::kArray:
      case Kind::kObject:
        if (kind == Kind::kArray) {
          Array a;
          a.reserve(n);
          into = std::move(a);
        } else {
          Object o;
          o.reserve(n);
          into = std::move(o);
        }
        if (n > 0) open.push_back({&into, n});
        break;
    }
  };
  Value out;
  read(out);
  while (!open.empty()) {
    Frame& f = open.back();
    if (f.left == 0) {
      open.pop_back();
      continue;
    }
    --f.left;
    // Room for every member was reserved, so the container never moves the
    // member being filled, nor an open container above it.
    Value& c = *f.container;
    if (c.is_array()) {
      c.as_array().emplace_back();
      read(c.as_array().back());
    } else {
      const std::string_view key = in.take(in.varint());
      Object& o = c.as_object();
      o.append(std::string(key), Value());
      read((o.end() - 1)->second);
    }
  }
  return out;
}

}  // namespace velmora::json
