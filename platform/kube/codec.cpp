#include "platform/kube/codec.h"

#include <algorithm>
#include <array>
#include <bit>
#include <iterator>

#include "platform/depth/depth.h"
#include "platform/gofmt/excerpt.h"

namespace velmora::kube::codec {

bool equal_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {

std::uint32_t key_hash(std::string_view key) {
  std::uint32_t h = 2166136261u;
  for (char c : key) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}

// The index of the first field whose key is `key`, or -1.
int find_exact(const RecordInfo& info, std::string_view key) {
  if (info.key_slots.empty()) return -1;
  const std::size_t mask = info.key_slots.size() - 1;
  for (std::size_t i = key_hash(key) & mask;; i = (i + 1) & mask) {
    const std::uint16_t slot = info.key_slots[i];
    if (slot == 0) return -1;
    if (info.fields[slot - 1].key == key) return slot - 1;
  }
}

const FieldInfo* find_folded(const RecordInfo& info, std::string_view key) {
  for (const FieldInfo& f : info.fields) {
    if (!f.memory_only && equal_fold(f.key, key)) return &f;
  }
  return nullptr;
}

// The field that `key` names: an exact match first, else one that differs
// only in ASCII case, as Go's decoder finds it.
const FieldInfo* find_field(const RecordInfo& info, std::string_view key) {
  if (const int i = find_exact(info, key); i >= 0) return &info.fields[static_cast<std::size_t>(i)];
  return find_folded(info, key);
}

char* member_at(void* record, const FieldInfo& f) { return static_cast<char*>(record) + f.offset; }
const char* member_at(const void* record, const FieldInfo& f) {
  return static_cast<const char*>(record) + f.offset;
}

// Records of more fields, objects of more members, and records nested
// deeper, are decoded whole.
constexpr std::size_t kReencodeFields = 64;
constexpr std::size_t kReencodeMembers = 128;
constexpr int kReencodeDepth = 256;
constexpr std::uint8_t kUnknownField = 0xFF;

// Whether the member of `f` gives, for `value`, what its own reencode gives:
// what the member starts out holding does not count for that value, or it
// starts out as a value-initialised member does.
bool takes_as_read(const FieldInfo& f, const json::Value& value) {
  switch (f.ops->form) {
    case Form::kPlain:
    case Form::kAny:
    case Form::kList:
      return true;
    case Form::kOptional:
    case Form::kMap:
      return value.is_null() || f.fresh;
    case Form::kRecord:
      // A record left out when zero would have to be read to tell.
      return value.is_null() || (f.fresh && (f.flags & kOmitZero) == 0);
    case Form::kOwn:
      return f.fresh;
  }
  return false;
}

}  // namespace

void add_field(RecordInfo& info, std::string_view key, unsigned flags, std::ptrdiff_t offset,
               const ValueOps& ops) {
  info.fields.push_back(
      {.key = key, .flags = flags, .offset = offset, .ops = &ops, .equal = ops.equal});
}

void add_field_with_default(RecordInfo& info, std::string_view key, unsigned flags,
                            std::ptrdiff_t offset, const ValueOps& ops,
                            std::shared_ptr<const void> value,
                            void (*assign)(void* value, const void* from)) {
  info.fields.push_back({.key = key,
                         .flags = flags,
                         .offset = offset,
                         .ops = &ops,
                         .equal = ops.equal,
                         .default_value = std::move(value),
                         .assign_default = assign});
}

void add_embedded(RecordInfo& info, const RecordInfo& embedded, std::ptrdiff_t offset) {
  for (FieldInfo f : embedded.fields) {
    f.offset += offset;
    info.fields.push_back(std::move(f));
  }
}

void add_memory_only(RecordInfo& info, std::ptrdiff_t offset,
                     bool (*equal)(const void* a, const void* b)) {
  info.fields.push_back({.memory_only = true, .offset = offset, .equal = equal});
}

void mark_not_fresh(RecordInfo& info, std::size_t first) {
  for (std::size_t i = first; i < info.fields.size(); ++i) info.fields[i].fresh = false;
}

void finish_table(RecordInfo& info, const void* probe) {
  info.absent_mask = 0;
  for (std::size_t i = 0; i < info.fields.size(); ++i) {
    FieldInfo& f = info.fields[i];
    if (f.memory_only) continue;
    const void* value = member_at(probe, f);
    if ((f.flags & kOmitEmpty) && f.ops->is_empty(value)) continue;
    if ((f.flags & kOmitZero) && f.ops->is_zero(value)) continue;
    f.absent = std::make_shared<const json::Value>(f.ops->encode(value));
    if (i < 64) info.absent_mask |= std::uint64_t{1} << i;
  }
  std::size_t size = 4;
  while (size < 2 * info.fields.size()) size *= 2;
  info.key_slots.assign(size, 0);
  for (std::size_t i = 0; i < info.fields.size(); ++i) {
    const FieldInfo& f = info.fields[i];
    if (f.memory_only || find_exact(info, f.key) >= 0) continue;
    std::size_t at = key_hash(f.key) & (size - 1);
    while (info.key_slots[at] != 0) at = (at + 1) & (size - 1);
    info.key_slots[at] = static_cast<std::uint16_t>(i + 1);
  }
}

namespace {

Result<void> decode_fields(const RecordInfo& info, void* record, const json::Object& o,
                           DecodeContext& ctx) {
  for (const auto& [key, value] : o) {
    const FieldInfo* f = find_field(info, key);
    if (!f) {
      if (ctx.disallow_unknown_fields) return std::unexpected(unknown_field_error(key));
      continue;
    }
    const std::string_view saved_struct = ctx.struct_name;
    const std::size_t saved_size = ctx.path.size();
    ctx.struct_name = info.struct_name;
    if (!ctx.path.empty()) ctx.path += '.';
    ctx.path += f->key;
    Result<void> r = f->ops->decode(member_at(record, *f), value, ctx);
    ctx.struct_name = saved_struct;
    ctx.path.resize(saved_size);
    if (!r) return r;
  }
  return {};
}

json::Value encode_fields(const RecordInfo& info, const void* record) {
  json::Object o;
  for (const FieldInfo& f : info.fields) {
    if (f.memory_only) continue;
    const void* value = member_at(record, f);
    if ((f.flags & kOmitEmpty) && f.ops->is_empty(value)) continue;
    if ((f.flags & kOmitZero) && f.ops->is_zero(value)) continue;
    o.append(std::string(f.key), f.ops->encode(value));
  }
  return o;
}

}  // namespace

Result<json::Value> reencode_record(const RecordInfo& info, json::Value& v, DecodeContext& ctx,
                                    Result<json::Value> (*round_trip)(json::Value& v,
                                                                      DecodeContext& ctx)) {
  json::Object& in = v.as_object();
  if (info.fields.size() > kReencodeFields || in.size() > kReencodeMembers ||
      ctx.reencode_depth >= kReencodeDepth || ctx.disallow_unknown_fields) {
    return round_trip(v, ctx);
  }
  // The field each member reads. Every member that names a field must name
  // it by its exact key, and only once, for the record to be read member by
  // member; unknown keys are skipped as decoding skips them.
  std::array<std::uint8_t, kReencodeMembers> field_of;
  std::uint64_t named = 0;
  std::size_t m = 0;
  for (const auto& [key, value] : in) {
    const int i = find_exact(info, key);
    if (i < 0) {
      if (find_folded(info, key)) return round_trip(v, ctx);
      field_of[m++] = kUnknownField;
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << i;
    if ((named & bit) != 0 || !takes_as_read(info.fields[static_cast<std::size_t>(i)], value)) {
      return round_trip(v, ctx);
    }
    named |= bit;
    field_of[m++] = static_cast<std::uint8_t>(i);
  }
  // Each member's encoding, in place and in document order, so that the
  // first failure is the one decoding meets first. A text, boolean or number
  // of its field's kind stands as it is.
  std::uint64_t nulls = 0;
  const std::string_view saved_struct = ctx.struct_name;
  for (m = 0; m < in.size(); ++m) {
    if (field_of[m] == kUnknownField) continue;
    const FieldInfo& f = info.fields[field_of[m]];
    json::Value& value = (in.begin() + static_cast<std::ptrdiff_t>(m))->second;
    if (value.is_null()) {
      nulls |= std::uint64_t{1} << field_of[m];
      if (f.ops->form != Form::kOwn) continue;
    } else if (value.kind() == f.ops->kept_kind || f.ops->form == Form::kAny) {
      continue;
    }
    const std::size_t saved_size = ctx.path.size();
    ctx.struct_name = info.struct_name;
    if (!ctx.path.empty()) ctx.path += '.';
    ctx.path += f.key;
    ++ctx.reencode_depth;
    auto r = f.ops->reencode(value, ctx);
    --ctx.reencode_depth;
    ctx.struct_name = saved_struct;
    ctx.path.resize(saved_size);
    if (!r) return r;
    value = std::move(*r);
  }
  // What is written of each member: null leaves a text, number or record as
  // it was made, makes an optional, list or map absent and a JSON value null,
  // and is read by a value type as it reads it; fields left out as empty go.
  std::size_t kept = 0;
  for (m = 0; m < in.size(); ++m) {
    const std::uint8_t i = field_of[m];
    if (i == kUnknownField) continue;
    const FieldInfo& f = info.fields[i];
    auto& member = *(in.begin() + static_cast<std::ptrdiff_t>(m));
    bool empty = false;
    if (((nulls >> i) & 1) != 0) {
      if (f.ops->form == Form::kPlain || f.ops->form == Form::kRecord) {
        named &= ~(std::uint64_t{1} << i);
        continue;
      }
      empty = f.ops->form != Form::kOwn;
    } else {
      switch (f.ops->kept_kind) {
        case json::Kind::kString:
          empty = member.second.is_string() && member.second.as_string().empty();
          break;
        case json::Kind::kBool:
          empty = member.second.is_bool() && !member.second.as_bool();
          break;
        case json::Kind::kInt:
        case json::Kind::kDouble:
          empty = member.second.is_number() && member.second.as_number() == 0;
          break;
        default:
          empty = f.ops->encoding_is_empty(member.second);
      }
    }
    if (empty && (f.flags & (kOmitEmpty | kOmitZero)) != 0) continue;
    if (kept != m) std::swap(*(in.begin() + static_cast<std::ptrdiff_t>(kept)), member);
    ++kept;
  }
  in.truncate(kept);
  // The fields the document leaves as they were made, as encode_record()
  // writes them.
  for (std::uint64_t left = info.absent_mask & ~named; left != 0; left &= left - 1) {
    const FieldInfo& f = info.fields[static_cast<std::size_t>(std::countr_zero(left))];
    in.append(std::string(f.key), *f.absent);
  }
  return std::move(v);
}

namespace {

bool equal_fields(const RecordInfo& info, const void* a, const void* b) {
  for (const FieldInfo& f : info.fields) {
    if (!f.equal(member_at(a, f), member_at(b, f))) return false;
  }
  return true;
}

bool zero_fields(const RecordInfo& info, const void* record) {
  for (const FieldInfo& f : info.fields) {
    if (!f.memory_only && !f.ops->is_zero(member_at(record, f))) return false;
  }
  return true;
}

void default_fields(const RecordInfo& info, void* record) {
  for (const FieldInfo& f : info.fields) {
    if (f.memory_only) continue;
    void* value = member_at(record, f);
    if (f.default_value && f.ops->is_empty(value)) f.assign_default(value, f.default_value.get());
    f.ops->apply_defaults(value);
  }
}

// Records nest in records as deep as the document they come from (a schema's
// properties hold schemas): each walk over them counts its levels, and
// decoding, which reads outside input, refuses what is nested too deep.
struct DecodeLevels;
struct EncodeLevels;
struct CompareLevels;
struct ZeroLevels;
struct DefaultLevels;

}  // namespace

Result<void> decode_record(const RecordInfo& info, void* record, const json::Object& o,
                           DecodeContext& ctx) {
  return depth::descend<DecodeLevels>([&] { return decode_fields(info, record, o, ctx); });
}

json::Value encode_record(const RecordInfo& info, const void* record) {
  return depth::deepen<EncodeLevels>([&] { return encode_fields(info, record); });
}

bool equal_record(const RecordInfo& info, const void* a, const void* b) {
  return depth::deepen<CompareLevels>([&] { return equal_fields(info, a, b); });
}

bool is_zero_record(const RecordInfo& info, const void* record) {
  return depth::deepen<ZeroLevels>([&] { return zero_fields(info, record); });
}

void apply_record_defaults(const RecordInfo& info, void* record) {
  depth::deepen<DefaultLevels>([&] { default_fields(info, record); });
}

Error unknown_field_error(std::string_view key) {
  return Error(Code::kInvalidArgument, "json: unknown field " + gofmt::quote_excerpt(key));
}

Error yaml_syntax_error(Error e) {
  return Error::wrap(std::move(e), "error converting YAML to JSON");
}

Error yaml_decode_error(Error e) {
  return Error::wrap(std::move(e), "error unmarshaling JSON: while decoding JSON");
}

}  // namespace velmora::kube::codec
