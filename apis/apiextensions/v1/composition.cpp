/*
 * Computes the content hash of a composition and builds the field tables of the composition and
 * revision records. The hash writes labels, annotations and spec into one YAML text, digests it
 * with SHA-256 and returns it in hexadecimal; a failure gives "unknown".
 */
#include "apis/apiextensions/v1/composition.h"

#include <openssl/evp.h>

#include <array>

#include "platform/kube/codec.h"
#include "platform/yaml/emitter.h"

namespace velmora::apis::apiextensions::v1 {

std::string Composition::hash() const {
  std::string input;
  // The texts are appended to one buffer, and their order is part of the result: swapping two
  // would change the hash of unchanged compositions. The first failure ends the chain.
  if (!yaml::emit_to(input, kube::codec::encode_value(metadata.labels)) ||
      !yaml::emit_to(input, kube::codec::encode_value(metadata.annotations)) ||
      !yaml::emit_to(input, kube::encode(spec))) {
    return "unknown";
  }
  // Room for the largest digest OpenSSL supports; SHA-256 fills 32 bytes and reports that in size.
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(input.data(), input.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
    return "unknown";
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  for (unsigned int i = 0; i < size; ++i) {
    // High half first: 0x3f becomes "3f". Unsigned bytes keep both indexes within 0 to 15.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

}  // namespace velmora::apis::apiextensions::v1

VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::apiextensions::v1::FunctionReference);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::apiextensions::v1::FunctionCredentials);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::apiextensions::v1::RequiredResourceSelector);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::apiextensions::v1::RequiredSchemaSelector);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::apiextensions::v1::FunctionRequirements);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::apiextensions::v1::PipelineStep);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::apiextensions::v1::CompositionSpec);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::apiextensions::v1::Composition);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::apiextensions::v1::CompositionList);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::apiextensions::v1::CompositionRevisionSpec);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::apiextensions::v1::CompositionRevisionStatus);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::apiextensions::v1::CompositionRevision);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::apiextensions::v1::CompositionRevisionList);
