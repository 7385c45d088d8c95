/*
 * Encodes a Composition to a JSON tree, prunes that tree and emits it as YAML, so the record
 * passed in is not changed.
 */
#include "internal/generate/composition_yaml.h"

#include "platform/kube/codec.h"
#include "platform/yaml/emitter.h"

namespace velmora::internal::generate {

Result<std::string> marshal_composition(const apis::apiextensions::v1::Composition& composition) {
  json::Value object = kube::encode(composition);
  if (object.is_object()) {
    object.as_object().erase("status");
    // A record without a `metadata` object passes through as it is.
    if (json::Value* metadata = object.as_object().find("metadata");
        metadata && metadata->is_object()) {
      metadata->as_object().erase("creationTimestamp");
    }
  }
  return yaml::emit(object);
}

}  // namespace velmora::internal::generate
