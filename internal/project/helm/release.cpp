/*
 * Converts a release to a Kubernetes Secret and back, and moves those Secrets through a cluster
 * client. Going out, write_release calls release_secret, which encodes the release as JSON, gzips
 * it and wraps it in two layers of base64. Coming in, last_release lists the Secrets of one
 * release and decode_release_secret undoes those steps in reverse. The two directions must agree
 * on field names and on the order of encodings, so a change to one needs the matching change to
 * the other.
 */
#include "internal/project/helm/release.h"

#include <cstdio>
#include <ctime>

#include "platform/io/io.h"
#include "platform/json/encode.h"
#include "platform/json/parse.h"
#include "platform/kubeclient/base64.h"
#include "platform/kubeclient/status.h"
#include "platform/tar/gzip.h"

namespace velmora::project::helm {
namespace {

using json::Value;
const kube::GroupVersionKind kSecret{"", "v1", "Secret"};

// Gives empty text both for a missing field and for one that is not a string. Decoding relies on
// this to accept records that leave out optional fields.
std::string release_text_of(const Value& v, std::initializer_list<std::string_view> path) {
  const Value* f = kube::nested_field(v, path);
  return f && f->is_string() ? f->as_string() : "";
}

// File contents can be arbitrary bytes, which a JSON string cannot carry, hence the base64. No
// files gives an empty array, not null.
Value files_record(const std::vector<File>& files) {
  json::Array out;
  for (const auto& f : files) {
    out.emplace_back(json::Object{{"name", f.name}, {"data", kubeclient::base64_encode(f.data)}});
  }
  return out;
}

Result<std::string> gzip(std::string_view data) {
  std::string out;
  io::StringWriter sink(out);
  auto w = tar::new_gzip_writer(sink, tar::kBestSpeed);
  if (auto r = w->write(data); !r) return std::unexpected(std::move(r).error());
  // The gzip stream is complete once close has written the remaining data and the trailer, so
  // `out` must not be used before it succeeds.
  if (auto r = w->close(); !r) return std::unexpected(std::move(r).error());
  return out;
}

std::string secret_name(const std::string& name, int version) {
  return "sh.helm.release.v1." + name + ".v" + std::to_string(version);
}

}  // namespace

std::string release_time(std::chrono::system_clock::time_point t) {
  // Rounding down, not toward zero, keeps the fraction non-negative for times before 1970 too:
  // -0.25 s becomes second -1 plus 750000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  // A half second is 500000000 ns, printed as ".500000000" and trimmed to ".5". The trimming stops
  // before the point because a value above zero has a non-zero digit; a whole second gets no
  // fraction.
  if (nanos > 0) {
    char frac[32];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "Z";
}

std::string Release::chart_version() const {
  return release_text_of(chart, {"metadata", "version"});
}

Value chart_record(const Chart& chart) {
  return json::Object{{"metadata", chart.metadata},
                      {"lock", Value()},
                      {"templates", files_record(chart.templates)},
                      {"values", chart.values},
                      {"schema", Value()},
                      {"files", files_record(chart.files)}};
}

// Empty optional fields are left out of the JSON, and decode_release_secret reads their absence
// back as empty. The version is stored as a number in the record but as text in the label, since
// label values must be strings.
Result<kube::Unstructured> release_secret(const Release& r) {
  json::Object info{{"first_deployed", r.first_deployed},
                    {"last_deployed", r.last_deployed},
                    {"deleted", "0001-01-01T00:00:00Z"}};
  if (!r.description.empty()) info.set("description", r.description);
  if (!r.status.empty()) info.set("status", r.status);
  if (!r.notes.empty()) info.set("notes", r.notes);
  json::Object rel{{"name", r.name}, {"info", std::move(info)}, {"chart", r.chart}};
  if (r.config.is_object() && !r.config.as_object().empty()) rel.set("config", r.config);
  if (!r.manifest.empty()) rel.set("manifest", r.manifest);
  rel.set("version", r.version);
  rel.set("namespace", r.namespace_);
  auto text = json::encode(Value(std::move(rel)));
  if (!text) return wrap(std::move(text).error(), "encoding release " + r.name);
  auto packed = gzip(*text);
  if (!packed) return wrap(std::move(packed).error(), "compressing release " + r.name);
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  Value secret = json::Object{
      {"apiVersion", "v1"},
      {"kind", "Secret"},
      {"metadata", json::Object{{"name", secret_name(r.name, r.version)},
                                {"namespace", r.namespace_},
                                {"labels", json::Object{{"modifiedAt", std::to_string(now)},
                                                        {"name", r.name},
                                                        {"owner", "helm"},
                                                        {"status", r.status},
                                                        {"version", std::to_string(r.version)}}}}},
      {"type", "helm.sh/release.v1"},
      {"data",
       json::Object{{"release", kubeclient::base64_encode(kubeclient::base64_encode(*packed))}}}};
  // The inner base64 belongs to the record format, the outer one is what Kubernetes requires of a
  // Secret's data values. Dropping either makes the record unreadable to decode_release_secret.
  return kube::Unstructured::from_value(std::move(secret));
}

Result<Release> decode_release_secret(const kube::Unstructured& secret) {
  const std::string name = secret.get_name();
  auto fault = [&](std::string what) {
    return fail(Code::kInvalidArgument, "release record " + name + ": " + what);
  };
  auto outer = kubeclient::base64_decode(release_text_of(secret.value(), {"data", "release"}));
  if (!outer || outer->empty()) return fault("no release data");
  auto inner = kubeclient::base64_decode(*outer);
  if (!inner) return fault("release data is not base64");
  std::string text = std::move(*inner);
  // These two bytes are the gzip signature. Data without them is taken as plain JSON, so
  // uncompressed records are read as well.
  if (text.size() > 2 && text[0] == '\x1f' && text[1] == '\x8b') {
    auto gz = tar::new_gzip_reader(io::string_reader(std::move(text)));
    if (!gz) return fault("release data is not gzip");
    // The limit is 256 * 2^20 = 268435456 bytes of unpacked data, so that a small compressed
    // record cannot expand without bound in memory.
    auto all = io::read_all(**gz, 256u << 20);
    if (!all) return fault(all.error().text());
    text = std::move(*all);
  }
  auto v = json::parse(text);
  if (!v || !v->is_object()) return fault("release data is not a JSON object");
  Release r;
  r.name = release_text_of(*v, {"name"});
  r.namespace_ = release_text_of(*v, {"namespace"});
  // A missing or non-numeric version leaves the default of 1 from Release.
  if (const Value* n = v->find("version"); n && n->is_number())
    r.version = static_cast<int>(n->as_number());
  r.status = release_text_of(*v, {"info", "status"});
  r.description = release_text_of(*v, {"info", "description"});
  r.notes = release_text_of(*v, {"info", "notes"});
  r.first_deployed = release_text_of(*v, {"info", "first_deployed"});
  r.last_deployed = release_text_of(*v, {"info", "last_deployed"});
  if (const Value* c = v->find("chart")) r.chart = *c;
  if (const Value* c = v->find("config")) r.config = *c;
  r.manifest = release_text_of(*v, {"manifest"});
  return r;
}

Result<Release> last_release(const Ctx& ctx, kubeclient::Client& client, const std::string& ns,
                             const std::string& name) {
  auto listed = client.list(ctx, kSecret,
                            {.namespace_ = ns, .label_selector = "name=" + name + ",owner=helm"});
  if (!listed) return wrap(std::move(listed).error(), "query");
  std::optional<Release> best;
  for (const auto& item : listed->items) {
    auto r = decode_release_secret(item);
    // One record that cannot be decoded fails the whole lookup instead of being skipped, so a
    // damaged newest record does not let an older one pass as the latest.
    if (!r) return std::unexpected(std::move(r).error());
    // Versions are compared as numbers: of 2, 10 and 9 the result is 10, whereas by name ".v9"
    // would sort last.
    if (!best || r->version > best->version) best = std::move(*r);
  }
  if (!best) return fail(Code::kNotFound, "release: not found");
  return std::move(*best);
}

Result<void> write_release(const Ctx& ctx, kubeclient::Client& client, const Release& r,
                           bool update) {
  auto secret = release_secret(r);
  if (!secret) return std::unexpected(std::move(secret).error());
  if (!update) {
    auto made = client.create(ctx, *secret);
    if (!made) return wrap(std::move(made).error(), "create");
    return {};
  }
  // An update starts from the stored Secret and replaces its data and labels, so its other
  // metadata, such as the resource version Kubernetes uses to detect conflicting writes, goes back
  // as it was read. A record that does not exist yet therefore fails here.
  auto existing = client.get(ctx, kSecret, {r.namespace_, secret->get_name()});
  if (!existing) return wrap(std::move(existing).error(), "update");
  kube::Unstructured next = std::move(*existing);
  next.value().as_object().set("data", *secret->value().find("data"));
  next.value().as_object()["metadata"].as_object().set(
      "labels", *kube::nested_field(secret->value(), {"metadata", "labels"}));
  auto written = client.update(ctx, next);
  if (!written) return wrap(std::move(written).error(), "update");
  return {};
}

}  // namespace velmora::project::helm
