/*
 * Turns the two JSON layouts of image signatures, a standalone bundle and a tag layer with
 * annotations, into one SignedItem. parse_bundle and parse_tag_layer are the entry points; both
 * share parse_envelope for DSSE content and bring log entries to the same TlogEntry form. Parsing
 * only decodes and checks shape: no signature, certificate chain or log proof is verified here.
 * The first field that fails ends the parse with an error, so callers never receive a half-filled
 * item.
 */
#include "pkg/vpkg/signature/signed.h"

#include "platform/io/base64.h"
#include "platform/json/parse.h"

namespace velmora::vpkg::signature {
namespace {

// A null object, an absent key and a value that is not a string all give an empty string, which
// lets callers pass the result of find() without checking it.
std::string text_of(const json::Value* v, std::string_view key) {
  if (!v) return {};
  const json::Value* m = v->find(key);
  return m && m->is_string() ? m->as_string() : std::string();
}

// Protobuf's JSON form writes 64-bit numbers as strings; older forms as numbers.
Result<std::int64_t> int_of(const json::Value* v, std::string_view key) {
  const json::Value* m = v ? v->find(key) : nullptr;
  // An absent number counts as 0 and is not an error; only a value that is present but malformed
  // fails.
  if (!m) return 0;
  if (m->is_int()) return m->as_int();
  if (m->is_string()) {
    const std::string& s = m->as_string();
    std::int64_t out = 0;
    if (s.empty()) return fail(Code::kInvalidArgument, std::string(key) + " is empty");
    for (char c : s) {
      // A sign, blank or decimal point is refused, so "12" gives 12 while "-1" and "1.0" fail.
      if (c < '0' || c > '9')
        return fail(Code::kInvalidArgument, std::string(key) + " is not a number");
      out = out * 10 + (c - '0');
    }
    return out;
  }
  return fail(Code::kInvalidArgument, std::string(key) + " is not a number");
}

// An absent field is decoded as an empty string, so b64 itself does not report it as missing. The
// key is added to a decoding error, and callers wrap it again with the enclosing object's name.
Result<std::string> b64(const json::Value* v, std::string_view key) {
  auto r = io::base64_decode(text_of(v, key));
  if (!r) return wrap(std::move(r).error(), std::string(key));
  return r;
}

// The results are the digest names that SignedItem documents. An absent algorithm, or one not
// listed here, also gives "sha256".
std::string hash_name(std::string_view algorithm) {
  if (algorithm == "SHA2_384") return "sha384";
  if (algorithm == "SHA2_512") return "sha512";
  return "sha256";
}

Result<TlogEntry> parse_bundle_tlog(const json::Value& e) {
  TlogEntry out;
  auto body = b64(&e, "canonicalizedBody");
  if (!body) return std::unexpected(std::move(body).error());
  out.body = std::move(*body);
  auto t = int_of(&e, "integratedTime");
  if (!t) return std::unexpected(std::move(t).error());
  out.integrated_time = *t;
  auto i = int_of(&e, "logIndex");
  if (!i) return std::unexpected(std::move(i).error());
  out.log_index = *i;
  // The id is base64 here but hex in the annotation form; both end up as raw bytes because
  // verify_tlog_entry compares them directly with the known logs' ids.
  auto id = b64(e.find("logId"), "keyId");
  if (!id) return wrap(std::move(id).error(), "logId");
  out.log_id = std::move(*id);
  // Without a promise the timestamp stays empty. Parsing accepts that, but verify_tlog_entry
  // refuses such an entry.
  if (const json::Value* promise = e.find("inclusionPromise")) {
    auto set = b64(promise, "signedEntryTimestamp");
    if (!set) return wrap(std::move(set).error(), "inclusionPromise");
    out.signed_entry_timestamp = std::move(*set);
  }
  if (const json::Value* p = e.find("inclusionProof")) {
    InclusionProof proof;
    // This index is kept apart from the entry's own logIndex: the Merkle path is computed from the
    // proof's index and tree size, while the signed entry timestamp covers the entry's index.
    auto pi = int_of(p, "logIndex");
    auto size = int_of(p, "treeSize");
    auto root = b64(p, "rootHash");
    if (!pi || !size || !root) return fail(Code::kInvalidArgument, "inclusionProof does not parse");
    proof.log_index = *pi;
    proof.tree_size = *size;
    proof.root_hash = std::move(*root);
    if (const json::Value* hs = p->find("hashes"); hs && hs->is_array()) {
      // The order must be kept, as merkle_root_from_proof folds the hashes from the leaf upwards.
      for (const json::Value& h : hs->as_array()) {
        auto raw = io::base64_decode(h.is_string() ? h.as_string() : std::string());
        if (!raw) return wrap(std::move(raw).error(), "inclusionProof.hashes");
        proof.hashes.push_back(std::move(*raw));
      }
    }
    proof.checkpoint = text_of(p->find("checkpoint"), "envelope");
    out.proof = std::move(proof);
  }
  return out;
}

// The transparency-log bundle of a signature tag's layer annotation:
// {"SignedEntryTimestamp": ..., "Payload": {"body", "integratedTime", "logIndex", "logID"}}.
Result<TlogEntry> parse_annotation_bundle(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc || !doc->is_object())
    return fail(Code::kInvalidArgument, "the log bundle is not a JSON object");
  TlogEntry out;
  auto set = b64(&*doc, "SignedEntryTimestamp");
  if (!set) return std::unexpected(std::move(set).error());
  out.signed_entry_timestamp = std::move(*set);
  // The timestamp sits beside Payload, not in it, because it is the signature over those four
  // fields.
  const json::Value* p = doc->find("Payload");
  if (!p) return fail(Code::kInvalidArgument, "the log bundle has no Payload");
  auto body = b64(p, "body");
  if (!body) return std::unexpected(std::move(body).error());
  out.body = std::move(*body);
  auto t = int_of(p, "integratedTime");
  auto i = int_of(p, "logIndex");
  if (!t || !i) return fail(Code::kInvalidArgument, "the log bundle's times do not parse");
  out.integrated_time = *t;
  out.log_index = *i;
  auto id = from_hex(text_of(p, "logID"));
  if (!id) return wrap(std::move(id).error(), "logID");
  out.log_id = std::move(*id);
  // This layout carries no inclusion proof, so proof stays unset and verification rests on the
  // signed entry timestamp alone.
  return out;
}

// Fills only the kind, payload, type and signature, leaving the origin, certificates and log
// entries that the caller has set or will add. On failure out may be partly written, and both
// callers then drop it.
Result<void> parse_envelope(const json::Value& env, SignedItem& out) {
  out.kind = SignedItem::Kind::kDsse;
  out.payload_type = text_of(&env, "payloadType");
  auto payload = b64(&env, "payload");
  if (!payload) return std::unexpected(std::move(payload).error());
  out.payload = std::move(*payload);
  const json::Value* sigs = env.find("signatures");
  if (!sigs || !sigs->is_array() || sigs->as_array().empty())
    return fail(Code::kInvalidArgument, "the DSSE envelope has no signature");
  // SignedItem holds one signature, so only the first of the list is read.
  auto sig = b64(&sigs->as_array().front(), "sig");
  if (!sig) return std::unexpected(std::move(sig).error());
  out.signature = std::move(*sig);
  return {};
}

}  // namespace

// The lengths count bytes and keep the boundary between type and payload unambiguous: type "a/b"
// with payload "hi" gives "DSSEv1 3 a/b 2 hi".
std::string dsse_pae(std::string_view payload_type, std::string_view payload) {
  std::string out = "DSSEv1 " + std::to_string(payload_type.size()) + " ";
  out.append(payload_type);
  out += " " + std::to_string(payload.size()) + " ";
  out.append(payload);
  return out;
}

Result<SignedItem> parse_bundle(std::string_view json_text, std::string origin) {
  auto doc = json::parse(json_text);
  if (!doc) return wrap(std::move(doc).error(), "bundle");
  if (!doc->is_object()) return fail(Code::kInvalidArgument, "bundle: not a JSON object");
  SignedItem out;
  out.origin = std::move(origin);
  const json::Value* vm = doc->find("verificationMaterial");
  if (!vm) return fail(Code::kInvalidArgument, "bundle: no verificationMaterial");
  auto add_cert = [&](const json::Value& c) -> Result<void> {
    auto der = b64(&c, "rawBytes");
    if (!der) return std::unexpected(std::move(der).error());
    auto cert = parse_certificate_der(*der);
    if (!cert) return std::unexpected(std::move(cert).error());
    out.certificates.push_back(std::move(*cert));
    return {};
  };
  // The chain form wins when both are present, and its order is kept because the signing
  // certificate is expected first. With neither form the list stays empty, which means that a key
  // signed.
  if (const json::Value* chain = vm->find("x509CertificateChain")) {
    const json::Value* certs = chain->find("certificates");
    if (certs && certs->is_array()) {
      for (const json::Value& c : certs->as_array())
        if (auto r = add_cert(c); !r) return wrap(std::move(r).error(), "bundle: certificate");
    }
  } else if (const json::Value* cert = vm->find("certificate")) {
    if (auto r = add_cert(*cert); !r) return wrap(std::move(r).error(), "bundle: certificate");
  }
  if (const json::Value* entries = vm->find("tlogEntries"); entries && entries->is_array()) {
    for (const json::Value& e : entries->as_array()) {
      auto entry = parse_bundle_tlog(e);
      if (!entry) return wrap(std::move(entry).error(), "bundle: tlogEntries");
      out.tlog_entries.push_back(std::move(*entry));
    }
  }
  // A messageSignature takes precedence; a dsseEnvelope beside it is not read.
  if (const json::Value* ms = doc->find("messageSignature")) {
    out.kind = SignedItem::Kind::kMessage;
    // md may be null here; b64 and text_of both accept that.
    const json::Value* md = ms->find("messageDigest");
    auto digest = b64(md, "digest");
    if (!digest) return wrap(std::move(digest).error(), "bundle: messageDigest");
    out.message_digest = std::move(*digest);
    out.message_digest_algorithm = hash_name(text_of(md, "algorithm"));
    auto sig = b64(ms, "signature");
    if (!sig) return wrap(std::move(sig).error(), "bundle: messageSignature");
    out.signature = std::move(*sig);
    return out;
  }
  if (const json::Value* env = doc->find("dsseEnvelope")) {
    if (auto r = parse_envelope(*env, out); !r) return wrap(std::move(r).error(), "bundle");
    return out;
  }
  return fail(Code::kInvalidArgument, "bundle: neither a messageSignature nor a dsseEnvelope");
}

Result<SignedItem> parse_tag_layer(std::string_view media_type, std::string_view blob,
                                   const std::map<std::string, std::string>& annotations,
                                   std::string origin) {
  SignedItem out;
  out.origin = std::move(origin);
  auto annotation = [&](std::string_view key) {
    auto it = annotations.find(std::string(key));
    return it == annotations.end() ? std::string() : it->second;
  };
  // Any media type other than the DSSE one is handled as simple signing. An envelope carries its
  // own signature, so the signature annotation is read only in the other branch.
  if (media_type == kDsseMediaType) {
    auto env = json::parse(blob);
    if (!env || !env->is_object())
      return fail(Code::kInvalidArgument, "the DSSE envelope is not a JSON object");
    if (auto r = parse_envelope(*env, out); !r) return std::unexpected(std::move(r).error());
  } else {
    out.kind = SignedItem::Kind::kSimpleSigning;
    // The bytes are kept exactly as stored, since the signature covers them and re-encoding the
    // JSON could change them.
    out.payload = std::string(blob);
    const std::string sig = annotation(kSignatureAnnotation);
    if (sig.empty()) return fail(Code::kInvalidArgument, "the layer has no signature annotation");
    auto raw = io::base64_decode(sig);
    if (!raw) return wrap(std::move(raw).error(), "the signature annotation");
    out.signature = std::move(*raw);
  }
  // The certificate annotation goes before the chain so that the signing certificate comes first
  // in the list. Both are optional, and an empty value counts as absent.
  for (std::string_view key : {kCertificateAnnotation, kChainAnnotation}) {
    const std::string pem = annotation(key);
    if (pem.empty()) continue;
    auto certs = parse_certificates_pem(pem);
    if (!certs) return wrap(std::move(certs).error(), "the annotation " + std::string(key));
    for (auto& c : *certs) out.certificates.push_back(std::move(c));
  }
  if (const std::string bundle = annotation(kBundleAnnotation); !bundle.empty()) {
    auto entry = parse_annotation_bundle(bundle);
    if (!entry)
      return wrap(std::move(entry).error(), "the annotation " + std::string(kBundleAnnotation));
    out.tlog_entries.push_back(std::move(*entry));
  }
  return out;
}

}  // namespace velmora::vpkg::signature
