/*
 * Converts JSON values, Structs and timestamps to and from the protobuf well-known types. Values
 * and objects call each other, so a nested value is walked recursively in both directions. Writing
 * checks each text and key for UTF-8 and stops at the first failure; reading has no failure to
 * report, and sorts object members to give the unordered protobuf map a stable order.
 */
#include "proto/codec/struct_pb.h"

#include <algorithm>
#include <utility>
#include <vector>


namespace velmora::proto::codec {
namespace {

Result<void> fields_to_pb(const json::Object& in, google::protobuf::Struct& out) {
  auto& fields = *out.mutable_fields();
  for (const auto& [key, value] : in) {
    if (auto r = protobuf::check_utf8(key); !r) return r;
    // operator[] adds the key or finds it again, and to_pb clears the value first. With "a" given
    // as [1] and then as [2], the result is [2], not [1, 2].
    if (auto r = to_pb(value, fields[key]); !r) return r;
  }
  return {};
}

json::Object fields_from_pb(const google::protobuf::Struct& in) {
  // Pointers are sorted in place of the entries, so no key or value is copied before its turn in
  // the output.
  std::vector<const google::protobuf::Map<std::string, google::protobuf::Value>::value_type*>
      entries;
  entries.reserve(in.fields().size());
  for (const auto& entry : in.fields()) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  json::Object out;
  out.reserve(entries.size());
  for (const auto* entry : entries) out.append(entry->first, from_pb(entry->second));
  return out;
}

}  // namespace

Result<void> to_pb(const json::Value& in, google::protobuf::Value& out) {
  out.Clear();
  switch (in.kind()) {
    case json::Kind::kNull:
      out.set_null_value(google::protobuf::NULL_VALUE);
      return {};
    case json::Kind::kBool:
      out.set_bool_value(in.as_bool());
      return {};
    case json::Kind::kInt:
    case json::Kind::kDouble:
      // Integers pass through a double, exact up to 2^53: 9007199254740993 comes out as
      // 9007199254740992.
      out.set_number_value(in.as_number());
      return {};
    case json::Kind::kString:
      if (auto r = protobuf::check_utf8(in.as_string()); !r) return r;
      out.set_string_value(in.as_string());
      return {};
    case json::Kind::kArray: {
      // mutable_list_value() selects the list kind even for an empty array, which would otherwise
      // read back as null.
      auto& list = *out.mutable_list_value()->mutable_values();
      list.Reserve(static_cast<int>(in.as_array().size()));
      for (const json::Value& item : in.as_array()) {
        if (auto r = to_pb(item, *list.Add()); !r) return r;
      }
      return {};
    }
    case json::Kind::kObject:
      return fields_to_pb(in.as_object(), *out.mutable_struct_value());
  }
  return {};
}

Result<void> to_pb(const protobuf::Struct& in, google::protobuf::Struct& out) {
  out.Clear();
  return fields_to_pb(in.fields, out);
}

json::Value from_pb(const google::protobuf::Value& in) {
  switch (in.kind_case()) {
    case google::protobuf::Value::kBoolValue:
      return in.bool_value();
    case google::protobuf::Value::kNumberValue:
      return in.number_value();
    case google::protobuf::Value::kStringValue:
      return in.string_value();
    case google::protobuf::Value::kListValue: {
      json::Array a;
      a.reserve(static_cast<std::size_t>(in.list_value().values_size()));
      for (const auto& item : in.list_value().values()) a.push_back(from_pb(item));
      return a;
    }
    case google::protobuf::Value::kStructValue:
      return fields_from_pb(in.struct_value());
    case google::protobuf::Value::kNullValue:
    case google::protobuf::Value::KIND_NOT_SET:
      return nullptr;
  }
  return nullptr;
}

protobuf::Struct from_pb(const google::protobuf::Struct& in) { return {fields_from_pb(in)}; }

void to_pb(const protobuf::Timestamp& in, google::protobuf::Timestamp& out) {
  out.set_seconds(in.seconds);
  out.set_nanos(in.nanos);
}

protobuf::Timestamp from_pb(const google::protobuf::Timestamp& in) {
  return {in.seconds(), in.nanos()};
}

}  // namespace velmora::proto::codec
