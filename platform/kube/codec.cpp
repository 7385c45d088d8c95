#include "platform/kube/codec.h"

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

// The field that `key` names: an exact match first, else one that differs
// only in ASCII case, as Go's decoder finds it.
const FieldInfo* find_field(const RecordInfo& info, std::string_view key) {
  for (const FieldInfo& f : info.fields) {
    if (!f.memory_only && f.key == key) return &f;
  }
  for (const FieldInfo& f : info.fields) {
    if (!f.memory_only && equal_fold(f.key, key)) return &f;
  }
  return nullptr;
}

char* member_at(void* record, const FieldInfo& f) { return static_cast<char*>(record) + f.offset; }
const char* member_at(const void* record, const FieldInfo& f) {
  return static_cast<const char*>(record) + f.offset;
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
