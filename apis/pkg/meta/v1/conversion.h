#pragma once

// Conversion of the older metadata versions to and from these hub kinds. The
// older versions share this version's records (the same fields, keys and
// presence rules), so a kind converts by copying its type metadata, object
// metadata and spec whole: nothing is dropped and nothing is defaulted, in
// either direction, and the type metadata keeps the source's version.

#include <string>

#include "platform/errors/error.h"
#include "platform/kube/convertible.h"

namespace velmora::apis::pkg::meta::v1 {

// A new `To` with the type metadata, object metadata and spec of `in`.
template <class To, class From>
To convert_kind(const From& in) {
  To out;
  out.type_meta = in.type_meta;
  out.metadata = in.metadata;
  out.spec = in.spec;
  return out;
}

// Replaces `hub` with `older` when `hub` is a HubKind; otherwise fails with
// "must convert to *v1.<Kind>" and leaves `hub` untouched.
template <class HubKind, class Older>
Result<void> convert_to_hub(const Older& older, kube::Hub& hub) {
  auto* target = dynamic_cast<HubKind*>(&hub);
  if (!target) {
    return fail(Code::kInvalidArgument, "must convert to *v1." + std::string(HubKind::kKind));
  }
  *target = convert_kind<HubKind>(older);
  return {};
}

// Replaces `older` with `hub` when `hub` is a HubKind; otherwise fails with
// "must convert from *v1.<Kind>" and leaves `older` untouched.
template <class HubKind, class Older>
Result<void> convert_from_hub(const kube::Hub& hub, Older& older) {
  const auto* source = dynamic_cast<const HubKind*>(&hub);
  if (!source) {
    return fail(Code::kInvalidArgument, "must convert from *v1." + std::string(HubKind::kKind));
  }
  older = convert_kind<Older>(*source);
  return {};
}

}  // namespace velmora::apis::pkg::meta::v1
