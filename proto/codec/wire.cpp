/*
 * Encodes render requests to the protobuf wire format and decodes render responses from it,
 * without the protobuf runtime. Encoder walks a request from its last field to its first and fills
 * a Backwards buffer from the end, so each length is known when its prefix is written. Decoding
 * hands the bytes of each message to read_message, which passes a Fields reader to a callback per
 * field, and nested messages recurse the same way. Both directions return an empty optional
 * instead of an error when they meet something they do not take, which leaves the case to the
 * caller.
 */
#include "proto/codec/wire.h"

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include "platform/gofmt/utf8.h"

namespace velmora::proto::codec::wire {
namespace {

namespace rv = render::v1alpha1;

// The other wire types of protobuf, groups and 32-bit fixed, have no name here, and Fields::next
// refuses them.
enum WireType : std::uint32_t { kVarint = 0, kFixed64 = 1, kBytes = 2 };

// Field numbers of google.protobuf.Value, Struct, ListValue and a map entry.
enum : std::uint32_t {
  kNullValue = 1,
  kNumberValue = 2,
  kStringValue = 3,
  kBoolValue = 4,
  kStructValue = 5,
  kListValue = 6,
};
constexpr std::uint32_t kStructFields = 1, kListValues = 1, kEntryKey = 1, kEntryValue = 2;

// ---- Writing ---------------------------------------------------------------

// Writes a message from its last byte to its first, so that the length of a
// nested message is known when its prefix is written: fields, repeated items
// and members are written last first.
class Backwards {
 public:
  // Bytes written so far, counted from the end of the buffer. Marks are taken from this value and
  // not from pos_, because it stays right when room() moves the content.
  std::size_t size() const { return buf_.size() - pos_; }

  void raw(const void* p, std::size_t n) {
    // An empty string_view may have a null data pointer, which memcpy must not be given even for
    // zero bytes.
    if (n == 0) return;
    room(n);
    pos_ -= n;
    std::memcpy(buf_.data() + pos_, p, n);
  }
  void varint(std::uint64_t v) {
    std::uint8_t b[10];
    std::size_t n = 0;
    // Seven bits per byte, lowest first, each byte flagged as continued; the flag is then taken
    // off the last one. 300 gives 0xac, then 300 >> 7 = 2, stored as 0x82 and corrected to 0x02.
    // Zero still gives one byte, and 64 bits need ten at most.
    do {
      b[n++] = static_cast<std::uint8_t>((v & 0x7f) | 0x80);
      v >>= 7;
    } while (v != 0);
    b[n - 1] &= 0x7f;
    raw(b, n);
  }
  // The field number sits above three bits of wire type: field 2 with kBytes gives 2 << 3 | 2 =
  // 0x12.
  void tag(std::uint32_t field, WireType type) { varint((std::uint64_t{field} << 3) | type); }
  void fixed64(std::uint64_t v) {
    std::uint8_t b[8];
    // Shifting puts the lowest byte first whatever the byte order of the machine.
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    raw(b, 8);
  }
  // Content, then length, then tag: read forwards, this is the tag, length, content that the
  // format asks for.
  void text(std::uint32_t field, std::string_view s) {
    raw(s.data(), s.size());
    varint(s.size());
    tag(field, kBytes);
  }
  // A proto3 text field: left out when empty.
  void implicit_text(std::uint32_t field, std::string_view s) {
    if (!s.empty()) text(field, s);
  }
  // Ends a nested message whose content was written since size() was `mark`.
  void close(std::uint32_t field, std::size_t mark) {
    // If size() was 10 at the mark and is 25 now, the length is 15. With nothing written since, it
    // is 0, and the message is still present, though empty.
    varint(size() - mark);
    tag(field, kBytes);
  }

  std::string take() && {
    // The free space in front is cut off, so the string starts at the message's first byte.
    buf_.erase(0, pos_);
    pos_ = 0;
    return std::move(buf_);
  }

 private:
  void room(std::size_t n) {
    if (pos_ >= n) return;
    const std::size_t used = size();
    // Doubling keeps repeated growth cheap, and the content moves to the end of the new buffer.
    // With 4000 of 4096 bytes used and 200 more wanted, the capacity becomes 8192 and pos_ 8192 -
    // 4000 = 4192, which is 3992 after the write.
    const std::size_t cap = std::max({buf_.size() * 2, used + n, std::size_t{4096}});
    std::string grown(cap, '\0');
    std::memcpy(grown.data() + cap - used, buf_.data() + pos_, used);
    buf_ = std::move(grown);
    pos_ = cap - used;
  }

  // The message lies from pos_ to the end; the bytes before pos_ are free space.
  std::string buf_;
  std::size_t pos_ = 0;
};

// Builds the bytes of one request. Calls go from the highest field number to the lowest, so the
// finished message has its fields in ascending order. Once ok_ is false, what has been written is
// incomplete and must be dropped.
class Encoder {
 public:
  bool ok() const { return ok_; }
  std::string take() && { return std::move(out_).take(); }

  void request(const rv::RenderRequest& r) {
    // The lambda's parameter hides the member function of the same name, hence this->. The
    // overload is chosen by the alternative the variant holds.
    std::visit([&](const auto& input) { this->input(input); }, r.input);
    // A mark equal to the current size closes an empty message: the bytes 0a 00, field 1 with
    // length 0. Written last, it comes first in the result.
    if (r.meta) out_.close(1, out_.size());
  }

 private:
  // No input leaves the oneof unset, so no field is written for it.
  void input(const std::monostate&) {}
  void input(const rv::CompositeInput& in) {
    const std::size_t mark = out_.size();
    optional_struct(8, in.composite_resource_definition);
    structs(7, in.required_schemas);
    structs(6, in.credentials);
    structs(5, in.required_resources);
    structs(4, in.observed_resources);
    functions(3, in.functions);
    optional_struct(2, in.composition);
    optional_struct(1, in.composite_resource);
    // The number given to close() is the member of the request's oneof: 2 here, and 3, 4 and 5 for
    // the overloads below. It is written even if the content is empty, so the choice of input
    // survives.
    out_.close(2, mark);
  }
  void input(const rv::OperationInput& in) {
    const std::size_t mark = out_.size();
    structs(5, in.required_schemas);
    structs(4, in.credentials);
    structs(3, in.required_resources);
    functions(2, in.functions);
    optional_struct(1, in.operation);
    out_.close(3, mark);
  }
  void input(const rv::CronOperationInput& in) {
    const std::size_t mark = out_.size();
    // Zero seconds or nanos are left out, as proto3 does for plain numbers, but the timestamp
    // itself is closed in any case. A time of exactly zero thus stays present as an empty message.
    if (in.scheduled_time) {
      const std::size_t t = out_.size();
      // int64 and int32 alike go out as the 64-bit two's complement varint.
      if (in.scheduled_time->nanos != 0) {
        // Widening to int64 first extends the sign: nanos of -1 become 64 one bits and take ten
        // bytes.
        out_.varint(static_cast<std::uint64_t>(std::int64_t{in.scheduled_time->nanos}));
        out_.tag(2, kVarint);
      }
      if (in.scheduled_time->seconds != 0) {
        out_.varint(static_cast<std::uint64_t>(in.scheduled_time->seconds));
        out_.tag(1, kVarint);
      }
      out_.close(2, t);
    }
    optional_struct(1, in.cron_operation);
    out_.close(4, mark);
  }
  void input(const rv::WatchOperationInput& in) {
    const std::size_t mark = out_.size();
    optional_struct(2, in.watched_resource);
    optional_struct(1, in.watch_operation);
    out_.close(5, mark);
  }

  void functions(std::uint32_t field, const std::vector<rv::FunctionInput>& list) {
    for (auto it = list.rbegin(); it != list.rend() && ok_; ++it) {
      // Both texts are checked before anything of this item is written; valid() has then recorded
      // the failure for the loops and the caller.
      if (!valid(it->name) || !valid(it->address)) return;
      const std::size_t mark = out_.size();
      out_.implicit_text(2, it->address);
      out_.implicit_text(1, it->name);
      out_.close(field, mark);
    }
  }
  void structs(std::uint32_t field, const std::vector<protobuf::Struct>& list) {
    for (auto it = list.rbegin(); it != list.rend() && ok_; ++it) message(field, it->fields);
  }
  void optional_struct(std::uint32_t field, const std::optional<protobuf::Struct>& s) {
    // A present Struct without members still writes its tag and a length of 0, which tells it from
    // an absent one.
    if (s && ok_) message(field, s->fields);
  }
  void message(std::uint32_t field, const json::Object& o) {
    const std::size_t mark = out_.size();
    members(o);
    out_.close(field, mark);
  }

  // The members of a Struct, in key order; of a key given twice the last
  // value counts, as when the members are set one after the other.
  void members(const json::Object& o) {
    using Member = const json::Object::Member*;
    // Most objects are small: their order is found on the stack, by insertion.
    constexpr std::size_t kSmall = 16;
    // Left uninitialized on purpose of cost: the slots below `last` are filled before they are
    // read.
    std::array<Member, kSmall> small;
    std::vector<Member> large;
    Member* first = small.data();
    if (o.size() > kSmall) {
      large.resize(o.size());
      first = large.data();
    }
    Member* last = first;
    for (const auto& m : o) {
      Member* at = last++;
      if (o.size() <= kSmall) {
        // Larger keys move up one slot until the new one fits. The comparison is strict, so equal
        // keys keep the order in which they were given, as the stable sort does for large objects.
        for (; at != first && m.first < (*(at - 1))->first; --at) *at = *(at - 1);
      }
      *at = &m;
    }
    if (o.size() > kSmall) {
      std::stable_sort(first, last, [](Member a, Member b) { return a->first < b->first; });
    }
    // Points at a key inside `o`, which does not change during the loop.
    const std::string* written = nullptr;
    for (Member* it = last; it != first && ok_;) {
      --it;
      const auto& [key, value] = **it;
      // The walk goes from the greatest key down, so the first of equal keys to be met is the one
      // given last. a=1, b=2, a=3 sorts to a=1, a=3, b=2; b=2 and a=3 are written and a=1 is
      // skipped.
      if (written && *written == key) continue;
      if (!valid(key)) return;
      written = &key;
      const std::size_t entry = out_.size();
      // Both marks are the same number, as the value ends the entry. The first close measures the
      // value alone, the second the value and the key together.
      const std::size_t v = out_.size();
      this->value(value);
      out_.close(kEntryValue, v);
      // text() and not implicit_text(): an empty key is written out as well.
      out_.text(kEntryKey, key);
      out_.close(kStructFields, entry);
    }
  }

  // The content of a google.protobuf.Value.
  void value(const json::Value& v) {
    // Each kind writes its field even for zero, false or empty text. Left out, it would read as a
    // value with no kind set.
    switch (v.kind()) {
      case json::Kind::kNull:
        out_.varint(0);
        out_.tag(kNullValue, kVarint);
        return;
      case json::Kind::kBool:
        out_.varint(v.as_bool() ? 1 : 0);
        out_.tag(kBoolValue, kVarint);
        return;
      case json::Kind::kInt:
      case json::Kind::kDouble:
        // The bits are copied as they are, so a negative zero keeps its sign.
        out_.fixed64(std::bit_cast<std::uint64_t>(v.as_number()));
        out_.tag(kNumberValue, kFixed64);
        return;
      case json::Kind::kString:
        if (!valid(v.as_string())) return;
        out_.text(kStringValue, v.as_string());
        return;
      case json::Kind::kArray: {
        const std::size_t list = out_.size();
        const json::Array& items = v.as_array();
        // An item that fails ends the loop through ok_. The closes after it still run, which does
        // no harm since the bytes are dropped.
        for (auto it = items.rbegin(); it != items.rend() && ok_; ++it) {
          const std::size_t item = out_.size();
          value(*it);
          out_.close(kListValues, item);
        }
        out_.close(kListValue, list);
        return;
      }
      case json::Kind::kObject: {
        const std::size_t s = out_.size();
        members(v.as_object());
        out_.close(kStructValue, s);
        return;
      }
    }
  }

  bool valid(std::string_view s) {
    if (!gofmt::valid_utf8(s)) ok_ = false;
    // Returns the overall state, so after an earlier failure it is false for valid text too.
    return ok_;
  }

  Backwards out_;
  bool ok_ = true;
};

// ---- Reading ---------------------------------------------------------------

// Reads one message's fields; every failure (and every form left to the
// library) ends the reading with ok() false.
class Fields {
 public:
  // Keeps pointers into `bytes` without copying; the input has to outlive the reader and the views
  // that bytes() hands out.
  explicit Fields(std::string_view bytes)
      : p_(reinterpret_cast<const std::uint8_t*>(bytes.data())), end_(p_ + bytes.size()) {}

  // The next field, false at the end or on malformed bytes.
  bool next(std::uint32_t& field, WireType& type) {
    // Reaching the end leaves ok_ true. A caller has to ask ok() after the loop to tell a complete
    // message from a malformed one.
    if (!ok_ || p_ == end_) return false;
    std::uint64_t key = 0;
    if (!varint(key) || (key >> 3) == 0 || (key >> 3) > UINT32_MAX) return stop();
    field = static_cast<std::uint32_t>(key >> 3);
    const std::uint64_t t = key & 7;
    if (t != kVarint && t != kFixed64 && t != kBytes) return stop();
    type = static_cast<WireType>(t);
    return true;
  }
  bool varint(std::uint64_t& v) {
    v = 0;
    // At most ten bytes are read, with shifts 0 to 63. Input that ends early, or a tenth byte that
    // still claims a successor, falls out of the loop and fails. 0xac 0x02 gives 44 | 2 << 7 =
    // 300.
    for (int shift = 0; shift < 64 && p_ != end_; shift += 7) {
      const std::uint8_t b = *p_++;
      v |= std::uint64_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) return true;
    }
    return stop();
  }
  bool fixed64(std::uint64_t& v) {
    if (end_ - p_ < 8) return stop();
    v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{p_[i]} << (8 * i);
    p_ += 8;
    return true;
  }
  bool bytes(std::string_view& out) {
    std::uint64_t n = 0;
    // The length is compared with the bytes left before the pointer moves, so a huge length cannot
    // carry p_ past end_.
    if (!varint(n) || n > static_cast<std::uint64_t>(end_ - p_)) return stop();
    out = std::string_view(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(n));
    p_ += n;
    return true;
  }
  bool text(std::string& out) {
    std::string_view s;
    if (!bytes(s) || !gofmt::valid_utf8(s)) return stop();
    out.assign(s);
    return true;
  }
  // Returns false so that a reader can record the failure and leave in one statement.
  bool stop() { return ok_ = false; }
  bool ok() const { return ok_; }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  bool ok_ = true;
};

// Reads each field of one message with `field(number, type, reader)`, which
// returns false for a field it does not take. A field number in `singular`
// (a bit per number below 64) may appear once only.
template <class F>
bool read_message(std::string_view bytes, std::uint64_t singular, F&& field) {
  Fields in(bytes);
  std::uint64_t seen = 0;
  std::uint32_t number = 0;
  WireType type = kVarint;
  while (in.next(number, type)) {
    // Numbers of 64 and above have no bit in the mask, so their repeats are not tracked here. The
    // callback must consume the payload of a field it accepts, since next() expects a tag right
    // after it.
    if (number < 64) {
      const std::uint64_t bit = std::uint64_t{1} << number;
      if ((singular & bit) && (seen & bit)) return false;
      seen |= bit;
    }
    if (!field(number, type, in)) return false;
  }
  // The loop also ends on malformed bytes, so its end alone does not mean success.
  return in.ok();
}

bool read_object(std::string_view bytes, int depth, json::Object& out);

// Into `out`, which is null.
bool read_value(std::string_view bytes, int depth, json::Value& out) {
  // Limits the recursion between values and objects. Top-level Structs start at 0 and their values
  // at 1; an object in there is read at 2 and its values at 3, so an object costs two levels and a
  // list one.
  if (depth > kMaxDepth) return false;
  bool set = false;
  return read_message(bytes, ~std::uint64_t{0}, [&](std::uint32_t n, WireType t, Fields& in) {
    // Stricter than the mask, which would let two different members through, such as a number
    // followed by a string. A message with no field at all leaves `out` null.
    if (set) return false;  // a second member of the oneof
    set = true;
    std::uint64_t u = 0;
    std::string_view nested;
    switch (n) {
      case kNullValue:
        // The number is read to move past it but not looked at; `out` is null already.
        return t == kVarint && in.varint(u);
      case kNumberValue:
        if (t != kFixed64 || !in.fixed64(u)) return false;
        out = std::bit_cast<double>(u);
        return true;
      case kStringValue: {
        std::string s;
        if (t != kBytes || !in.text(s)) return false;
        out = std::move(s);
        return true;
      }
      case kBoolValue:
        if (t != kVarint || !in.varint(u)) return false;
        out = u != 0;
        return true;
      case kStructValue: {
        json::Object o;
        if (t != kBytes || !in.bytes(nested) || !read_object(nested, depth + 1, o)) return false;
        out = std::move(o);
        return true;
      }
      case kListValue: {
        json::Array items;
        // The mask is 0 because list values repeat. Each item is read straight into a new element
        // at the end of `items`, and nothing else is added while that reference is in use.
        bool ok = t == kBytes && in.bytes(nested) &&
                  read_message(nested, 0, [&](std::uint32_t ln, WireType lt, Fields& list) {
                    std::string_view item;
                    if (ln != kListValues || lt != kBytes || !list.bytes(item)) return false;
                    return read_value(item, depth + 1, items.emplace_back());
                  });
        if (!ok) return false;
        out = std::move(items);
        return true;
      }
      default:
        return false;
    }
  });
}

// A Struct's members sorted by key, of a repeated key the last. Into `out`,
// which is empty.
bool read_object(std::string_view bytes, int depth, json::Object& out) {
  if (depth > kMaxDepth) return false;
  bool in_order = true;
  const std::string* last = nullptr;
  bool ok = read_message(bytes, 0, [&](std::uint32_t n, WireType t, Fields& in) {
    std::string_view entry;
    if (n != kStructFields || t != kBytes || !in.bytes(entry)) return false;
    std::string key;
    json::Value value;
    // A key or value missing from the entry keeps its default, the empty key or null, as map
    // entries do in protobuf.
    bool read =
        read_message(entry, ~std::uint64_t{0}, [&](std::uint32_t en, WireType et, Fields& e) {
          if (et != kBytes) return false;
          if (en == kEntryKey) return e.text(key);
          std::string_view v;
          return en == kEntryValue && e.bytes(v) && read_value(v, depth + 1, value);
        });
    if (!read) return false;
    // A peer that writes in key order (the deterministic form) needs no sort.
    if (last && !(*last < key)) in_order = false;
    out.append(std::move(key), std::move(value));
    // Taken again after each append, which may move the members; the comparison above uses it
    // before the next append.
    last = &(out.end() - 1)->first;
    return true;
  });
  if (!ok) return false;
  // An equal key clears in_order too, so this way out also means that no key is repeated.
  if (in_order) return true;
  std::vector<json::Object::Member> members(std::make_move_iterator(out.begin()),
                                            std::make_move_iterator(out.end()));
  // Stability keeps repeated keys in the order they were read, so the last of a run is the latest.
  // a=1, b=2, a=3 becomes a=1, a=3, b=2, and the loop below drops a=1.
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  out = json::Object();
  out.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
    out.append(std::move(members[i].first), std::move(members[i].second));
  }
  return true;
}

bool read_struct(Fields& in, WireType t, protobuf::Struct& out) {
  std::string_view nested;
  return t == kBytes && in.bytes(nested) && read_object(nested, 0, out.fields);
}
bool read_struct(Fields& in, WireType t, std::optional<protobuf::Struct>& out) {
  // The optional is filled before the reading starts, so a Struct with no members still counts as
  // present.
  return read_struct(in, t, out.emplace());
}
bool read_structs(Fields& in, WireType t, std::vector<protobuf::Struct>& out) {
  return read_struct(in, t, out.emplace_back());
}

bool read_events(Fields& in, WireType t, std::vector<rv::Event>& out) {
  std::string_view nested;
  if (t != kBytes || !in.bytes(nested)) return false;
  rv::Event& e = out.emplace_back();
  // Bits 1 to 3: type, reason and message may each appear once. A missing one stays empty.
  return read_message(nested, 0b1110, [&](std::uint32_t n, WireType et, Fields& f) {
    if (et != kBytes) return false;
    switch (n) {
      case 1:
        return f.text(e.type);
      case 2:
        return f.text(e.reason);
      case 3:
        return f.text(e.message);
      default:
        return false;
    }
  });
}

bool read_output(std::string_view bytes, rv::CompositeOutput& o) {
  // Bit 1 alone is set: the single Struct must not repeat, while fields 2 to 6 are lists that grow
  // by one element per occurrence.
  return read_message(bytes, 0b10, [&](std::uint32_t n, WireType t, Fields& in) {
    switch (n) {
      case 1:
        return read_struct(in, t, o.composite_resource);
      case 2:
        return read_structs(in, t, o.composed_resources);
      case 3:
        return read_structs(in, t, o.deleted_resources);
      case 4:
        return read_events(in, t, o.events);
      case 5:
        return read_structs(in, t, o.required_resources);
      case 6:
        return read_structs(in, t, o.required_schemas);
      default:
        return false;
    }
  });
}

bool read_output(std::string_view bytes, rv::OperationOutput& o) {
  return read_message(bytes, 0b10, [&](std::uint32_t n, WireType t, Fields& in) {
    switch (n) {
      case 1:
        return read_struct(in, t, o.operation);
      case 2:
        return read_structs(in, t, o.applied_resources);
      case 3:
        return read_events(in, t, o.events);
      case 4:
        return read_structs(in, t, o.required_resources);
      case 5:
        return read_structs(in, t, o.required_schemas);
      default:
        return false;
    }
  });
}

template <class O>
bool read_operation_only(std::string_view bytes, O& o) {
  return read_message(bytes, 0b10, [&](std::uint32_t n, WireType t, Fields& in) {
    return n == 1 && read_struct(in, t, o.operation);
  });
}
bool read_output(std::string_view bytes, rv::CronOperationOutput& o) {
  return read_operation_only(bytes, o);
}
bool read_output(std::string_view bytes, rv::WatchOperationOutput& o) {
  return read_operation_only(bytes, o);
}

template <class O>
bool read_output_field(Fields& in, WireType t, rv::RenderResponse& r) {
  std::string_view nested;
  if (t != kBytes || !in.bytes(nested)) return false;
  // emplace selects the alternative and returns it, and its type picks the read_output overload.
  // An empty nested message thus still yields an output of the right kind.
  return read_output(nested, r.output.emplace<O>());
}

}  // namespace

std::optional<std::string> encode_request(const rv::RenderRequest& request) {
  Encoder e;
  e.request(request);
  if (!e.ok()) return std::nullopt;
  return std::move(e).take();
}

std::optional<rv::RenderResponse> decode_response(std::string_view bytes) {
  // Checked before a byte is read; the protobuf runtime holds message sizes in an int too.
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  rv::RenderResponse r;
  bool output = false;
  const bool ok = read_message(bytes, 0b111110, [&](std::uint32_t n, WireType t, Fields& in) {
    if (n >= 2 && n <= 5) {
      // The mask below 64 catches the same member given twice; this flag also catches two
      // different ones, such as field 2 followed by field 3.
      if (output) return false;  // a second member of the oneof
      output = true;
    }
    std::string_view meta;
    switch (n) {
      case 1:
        // The meta has no fields of its own.
        if (t != kBytes || !in.bytes(meta) || !meta.empty()) return false;
        r.meta.emplace();
        return true;
      case 2:
        return read_output_field<rv::CompositeOutput>(in, t, r);
      case 3:
        return read_output_field<rv::OperationOutput>(in, t, r);
      case 4:
        return read_output_field<rv::CronOperationOutput>(in, t, r);
      case 5:
        return read_output_field<rv::WatchOperationOutput>(in, t, r);
      default:
        // An unknown field is not skipped: it makes the whole decoding return an empty optional,
        // so its presence is not lost silently.
        return false;
    }
  });
  if (!ok) return std::nullopt;
  return r;
}

}  // namespace velmora::proto::codec::wire
