#pragma once

// The values a template computes with: data values seen as Go sees them
// (concrete values, values held in an interface{} slot of a map or slice, the
// nil interface, no value at all) and their printing by Go's fmt rules.
// Internal to platform/tmpl.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/json/value.h"

namespace velmora::tmpl::internal {

// The Go integer type an integer value has.
enum class IntType { kInt, kInt64, kInt32, kUint8 };

struct Val {
  enum class State { kMissing, kInvalid, kNilIface, kValue };
  State state = State::kInvalid;
  bool iface = false;  // held in an interface{} slot (a map or slice element, a function result)
  IntType int_type = IntType::kInt64;
  const json::Value* p = nullptr;
  std::shared_ptr<const json::Value> own;  // keeps `p` alive when it is not the caller's data

  static Val missing() { return {State::kMissing}; }
  static Val invalid() { return {State::kInvalid}; }
  static Val nil_iface() { return {State::kNilIface, true}; }
  static Val make(json::Value v, IntType t = IntType::kInt) {
    Val r;
    r.state = State::kValue;
    r.own = std::make_shared<const json::Value>(std::move(v));
    r.p = r.own.get();
    r.int_type = t;
    return r;
  }
  // An element of a container held by `parent`: an interface{} slot.
  static Val element(const Val& parent, const json::Value& v) {
    Val r;
    r.own = parent.own;
    r.iface = true;
    if (v.is_null()) {
      r.state = State::kNilIface;
      return r;
    }
    r.state = State::kValue;
    r.p = &v;
    r.int_type = IntType::kInt64;
    return r;
  }
  bool valid() const { return state == State::kValue || state == State::kNilIface; }
  bool is_value() const { return state == State::kValue; }
  // The value out of its interface slot (Go's indirectInterface): the nil
  // interface becomes no value.
  Val unwrapped() const {
    Val r = *this;
    r.iface = false;
    if (state == State::kNilIface) r.state = State::kInvalid;
    return r;
  }
};

// The Go type of the value (its static type when it sits in an interface slot
// and `static_type` is set): "int64", "[]interface {}", "interface {}", ...
std::string type_name(const Val& v, bool static_type = false);

// fmt's %v of a value; the nil interface is "<nil>".
void append_v(std::string& out, const Val& v);
// fmt.Sprint, fmt.Sprintln and fmt.Sprintf over values (Sprint and Sprintln
// see a nil argument as "<nil>" the way fmt does).
std::string sprint(const std::vector<Val>& args);
std::string sprintln(const std::vector<Val>& args);
std::string sprintf(std::string_view format, const std::vector<Val>& args);

}  // namespace velmora::tmpl::internal
