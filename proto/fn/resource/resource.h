#pragma once

// Objects to and from the protobuf Struct that carries them on the protocols'
// wires, over the value model (no JSON text in between).
//
// Generic objects (kube::Unstructured, and the views that hold one through
// get_unstructured(), such as the composite and composed views) convert
// through their content: every number becomes a double on the way in and
// stays one on the way out. Typed records convert through their JSON form:
// on the way in as the form's JSON text would read into a Struct, on the way
// out decoded strictly, so that a member the record does not declare fails.
// In messages, %T is the object's type as "*<package>.<Type>".

#include <concepts>
#include <string>
#include <string_view>

#include "platform/errors/error.h"
#include "platform/json/value.h"
#include "platform/kube/codec.h"
#include "platform/kube/field.h"
#include "platform/kube/unstructured.h"
#include "proto/protobuf/struct.h"

namespace velmora::proto::fn::resource {

using protobuf::Struct;

// An object the conversions handle through its generic content.
template <class T>
concept Generic = std::same_as<T, kube::Unstructured> || requires(T& t) {
  { t.get_unstructured() } -> std::same_as<kube::Unstructured&>;
};

// The type name that the messages print for T. The generic object is named
// here: inside its own namespace the compiler spells it without one, which
// kube::go_type_name reads as a type of no package.
template <class T>
std::string type_name() {
  if constexpr (std::same_as<T, kube::Unstructured>) {
    return "*kube.Unstructured";
  } else {
    return "*" + std::string(kube::go_type_name<T>());
  }
}

// The Struct that the JSON text of `form` reads into, without writing the
// text: integers become doubles, texts and keys of invalid UTF-8 read as
// U+FFFD, and a NaN or infinite number fails as the text's writer fails
// ("json: unsupported value: NaN"). A form that is not an object fails with
// "cannot read a Struct from a JSON <kind>".
Result<Struct> struct_from_json(json::Value form);

namespace detail {
Result<Struct> struct_from_content(json::Value content, std::string_view type);
// The Struct's members as its JSON text would read back: what a typed record
// decodes from. Fails with "cannot marshal %T to JSON: <why>" (the Struct's
// type) for a number that has no JSON text.
Result<json::Value> struct_json_form(const Struct& s);
template <class T>
const kube::Unstructured& generic(const T& object) {
  if constexpr (std::same_as<T, kube::Unstructured>) {
    return object;
  } else {
    return object.get_unstructured();
  }
}
template <class T>
kube::Unstructured& generic(T& object) {
  if constexpr (std::same_as<T, kube::Unstructured>) {
    return object;
  } else {
    return object.get_unstructured();
  }
}
}  // namespace detail

// The Struct of an object.
// - Generic: its content with integers as doubles; a text or key that is not
//   valid UTF-8 fails with "cannot create new Struct from %T: invalid UTF-8 in
//   string: %q".
// - Typed: its JSON form as its JSON text reads into a Struct (texts that are
//   not valid UTF-8 read as U+FFFD); a NaN or infinite number fails with
//   "cannot marshal %T to JSON: json: unsupported value: NaN".
template <class T>
Result<Struct> as_struct(const T& object) {
  if constexpr (Generic<T>) {
    return detail::struct_from_content(detail::generic(object).value(), type_name<T>());
  } else {
    static_assert(kube::Record<T>, "as_struct: neither a generic object nor a typed record");
    return ::velmora::errors::with_message(struct_from_json(kube::encode(object)),
                                           "cannot marshal " + type_name<T>() + " to JSON");
  }
}

// The Struct of a generic object as as_struct() gives it, taking the object's
// content instead of copying it: the object is left with no content.
template <Generic T>
Result<Struct> take_struct(T& object) {
  return detail::struct_from_content(std::move(detail::generic(object).value()), type_name<T>());
}

// Fills an object from a Struct.
// - Generic: the object's whole content becomes the Struct's members (numbers
//   as doubles, null values kept); members the Struct lacks are gone.
// - Typed: the Struct's JSON form decoded strictly into the record, over what
//   it holds; a member the record does not declare, or a value of the wrong
//   kind, fails with "cannot unmarshal JSON from %T into %T: <decoder's
//   reason>" (the Struct's type, then the record's), and the record may then
//   be partly filled.
template <class T>
Result<void> as_object(const Struct& s, T& object) {
  if constexpr (Generic<T>) {
    detail::generic(object).value() = json::Value(s.fields);
    return {};
  } else {
    static_assert(kube::Record<T>, "as_object: neither a generic object nor a typed record");
    auto form = detail::struct_json_form(s);
    if (!form) return std::unexpected(std::move(form).error());
    if (auto r = kube::decode_strict(*form, object); !r) {
      return wrap(std::move(r).error(), "cannot unmarshal JSON from " + type_name<Struct>() +
                                            " into " + type_name<T>());
    }
    return {};
  }
}

// Fills a generic object from a Struct as as_object() does, taking the
// Struct's members instead of copying them: the Struct is left empty.
template <Generic T>
void take_object(Struct& s, T& object) {
  detail::generic(object).value() = json::Value(std::move(s.fields));
  s.fields = json::Object();
}

}  // namespace velmora::proto::fn::resource
