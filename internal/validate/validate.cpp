/*
 * Checks resources against CRD schemas and writes result lines and a summary. validate_all first
 * turns the CRDs into tables of validators, structural schemas and CEL rules, then builds one Run
 * that adds the defaulting schemas. Workers share that Run read-only and call its validate for
 * each resource, which defaults, checks and prunes the object and returns an Outcome. Outcomes are
 * joined in index order after each batch, so threads never touch the writer. Run holds references
 * to the tables, CRDs and options, so these must outlive it.
 */
#include "internal/validate/validate.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/kube/codec.h"
#include "platform/kubeschema/list_types.h"

namespace velmora::internal::validate {
namespace {

constexpr std::string_view kCompositionResourceName = "velmora.io/composition-resource-name";
// Granted anew for each validator pass over each resource, so a costly object cannot use up the
// budget of the next one.
constexpr std::int64_t kCelBudget = 1'000'000;

// The JSON form of a version's schema, or null when it has none.
std::optional<json::Value> schema_of(
    const apis::k8s::apiextensions::v1::CustomResourceDefinitionVersion& version) {
  if (!version.schema || !version.schema->open_api_v3_schema) return std::nullopt;
  return kube::encode(*version.schema->open_api_v3_schema);
}

// The structural schema that defaults resources of one group and kind: that
// of the first CRD defining them, by version name.
struct Defaulting {
  std::string crd_name;
  // Keyed by version name. Failures are stored too, so that they can be reported for each resource
  // of that version.
  std::map<std::string, Result<std::shared_ptr<const kubeschema::Structural>>> versions;
};

// A version that is listed but has no schema leaves the loop and ends in the same not-found error
// as a version that is not listed.
Result<std::shared_ptr<const kubeschema::Structural>> defaulting_schema(
    const CRD& crd, const std::string& version) {
  for (const auto& v : crd.spec.versions) {
    if (v.name != version) continue;
    std::optional<json::Value> schema = schema_of(v);
    if (!schema) break;
    auto s = kubeschema::make_structural(*schema);
    if (!s) return wrap(std::move(s).error(), "failed to create structural schema");
    return *s;
  }
  return fail(Code::kNotFound,
              "no schema found for version " + version + " in CRD " + crd.metadata.name);
}

// Ignores gvk.version, so callers may leave it blank. The pointer leads into `crds` and holds only
// while that vector is unchanged.
const CRD* first_crd(const std::vector<CRD>& crds, const kube::GroupVersionKind& gvk) {
  for (const CRD& crd : crds) {
    if (crd.spec.group == gvk.group && crd.spec.names.kind == gvk.kind) return &crd;
  }
  return nullptr;
}

// Whether any node of `schema` carries CEL rules.
bool has_rules(const json::Value& schema) {
  if (schema.is_array()) {
    for (const json::Value& v : schema.as_array()) {
      if (has_rules(v)) return true;
    }
  } else if (schema.is_object()) {
    for (const auto& [k, v] : schema.as_object()) {
      // Matches the key at any depth, even where it is merely the name of a property. Such a hit
      // costs a compile, and validate still tests the rules for empty().
      if (k == "x-kubernetes-validations" || has_rules(v)) return true;
    }
  }
  return false;
}

std::string gvk_text(const kube::GroupVersionKind& gvk) { return gvk.to_string(); }

// The outcome of one resource: its lines, and how it counts.
struct Outcome {
  std::string lines;
  bool missing = false;
  bool failed = false;
};

class Run {
 public:
  Run(const Tables& tables, const std::vector<CRD>& crds, const ValidationOptions& options)
      : tables_(tables), crds_(crds), options_(options) {
    // Defaulting looks only at the first CRD of a group and kind; its
    // structural schemas are made once for all resources.
    for (const auto& [gvk, _] : tables.kinds) {
      const kube::GroupKind gk = gvk.group_kind();
      // The table has one entry per version, so a kind with v1 and v2 comes by twice.
      if (defaulting_.count({gk.group, gk.kind})) continue;
      if (const CRD* crd = first_crd(crds, gvk)) {
        Defaulting d{crd->metadata.name, {}};
        defaulting_.emplace(std::pair{gk.group, gk.kind}, std::move(d));
      }
    }
    for (auto& [gk, d] : defaulting_) {
      // The blank version is fine for first_crd, and the result is not null because a key got into
      // defaulting_ only when this lookup succeeded.
      const CRD* crd = first_crd(crds, {gk.first, "", gk.second});
      for (const auto& [gvk, _] : tables.kinds) {
        if (gvk.group == gk.first && gvk.kind == gk.second) {
          // The versions come from the tables, which cover all CRDs. One that only a later CRD
          // defines therefore stores a not-found error here.
          d.versions.emplace(gvk.version, defaulting_schema(*crd, gvk.version));
        }
      }
    }
  }

  // Changes `resource` but nothing in Run, which lets several threads call it at once on different
  // resources.
  Outcome validate(kube::Unstructured& resource) const {
    Outcome out;
    const kube::GroupVersionKind gvk = resource.group_version_kind();
    const std::string kind_text = gvk_text(gvk);
    auto it = tables_.kinds.find(gvk);
    // Returns before defaulting, so the resource stays as it was, and `missing` is never set
    // together with `failed`. The success count in the summary relies on that.
    if (it == tables_.kinds.end() || it->second.validators.empty()) {
      out.lines = "[!] could not find CRD/VRD for: " + kind_text + "\n";
      out.missing = true;
      return out;
    }
    const KindSchemas& schemas = it->second;
    const std::string name = get_resource_name(resource);
    json::Value& object = resource.value();
    if (!object.is_object()) object = json::Object();

    // A defaulting failure adds a line but does not set `failed`: the checks go on with the object
    // as it is, and it can still end as a success.
    if (auto d = defaults(object, gvk); !d) {
      out.lines += "[!] failed to apply defaults for " + kind_text + ", " + name + ": " +
                   d.error().text() + "\n";
    }
    // Only the validator differs between passes; the structural schema and rules are those of the
    // last CRD version made. Unknown fields show up in the first pass alone, since that pass
    // prunes them from the object.
    for (const auto& validator : schemas.validators) {
      std::vector<kube::FieldError> errors = validator->validate_resource(object);
      // Must come after validate_resource, which sees the object unpruned, and before the list
      // checks and CEL rules, which expect it pruned.
      for (kube::FieldError& e : validate_unknown_fields(object, *schemas.structural)) {
        errors.push_back(std::move(e));
      }
      // As the server, on the object pruned of unknown fields.
      for (kube::FieldError& e :
           kubeschema::validate_list_sets_and_maps(object, *schemas.structural)) {
        errors.push_back(std::move(e));
      }
      for (const kube::FieldError& e : errors) {
        out.lines +=
            "[x] schema validation error " + kind_text + ", " + name + " : " + e.text() + "\n";
        out.failed = true;
      }
      if (schemas.rules && !schemas.rules->empty()) {
        std::int64_t budget = kCelBudget;
        for (const kube::FieldError& e : schemas.rules->validate(object, nullptr, budget)) {
          out.lines +=
              "[x] CEL validation error " + kind_text + ", " + name + " : " + e.text() + "\n";
          out.failed = true;
        }
      }
    }
    if (!out.failed && !options_.skip_success_results) {
      out.lines += "[\u2713] " + kind_text + ", " + name + " validated successfully\n";
    }
    return out;
  }

 private:
  // Uses the schema prepared by the constructor where there is one, else lets the free
  // apply_defaults build it from the CRDs.
  Result<void> defaults(json::Value& object, const kube::GroupVersionKind& gvk) const {
    auto d = defaulting_.find({gvk.group, gvk.kind});
    if (d == defaulting_.end()) return apply_defaults(object, gvk, crds_);
    auto v = d->second.versions.find(gvk.version);
    if (v == d->second.versions.end()) return apply_defaults(object, gvk, crds_);
    // The error is copied, not moved, because the stored one serves every later resource of this
    // version.
    if (!v->second) return std::unexpected(v->second.error());
    kubeschema::apply_defaults(object, **v->second);
    return {};
  }

  const Tables& tables_;
  const std::vector<CRD>& crds_;
  const ValidationOptions& options_;
  // Keyed by group and kind. Filled in the constructor and only read afterwards, so the workers
  // need no lock.
  std::map<std::pair<std::string, std::string>, Defaulting> defaulting_;
};

}  // namespace

Result<Tables> new_validators_and_structurals(const std::vector<CRD>& crds) {
  Tables tables;
  tables.crds = &crds;
  for (const CRD& crd : crds) {
    for (const auto& version : crd.spec.versions) {
      std::optional<json::Value> schema = schema_of(version);
      if (!schema) continue;
      const kube::GroupVersionKind gvk{crd.spec.group, version.name, crd.spec.names.kind};
      auto validator = kubeschema::Validator::make(*schema);
      if (!validator) return std::unexpected(std::move(validator).error());
      auto structural = kubeschema::make_structural(*schema);
      if (!structural) return std::unexpected(std::move(structural).error());
      // Reached only once both schema forms are made, so each entry has at least one validator and
      // a structural schema. A second CRD with the same key adds its validator but replaces the
      // structural schema and rules.
      KindSchemas& k = tables.kinds[gvk];
      k.validators.push_back(std::move(*validator));
      k.structural = std::move(*structural);
      // Compiling sets up a CEL environment: only schemas with rules need one.
      k.rules = has_rules(*schema)
                    ? celrules::SchemaRules::compile(
                          *schema, {.resource_root = true, .per_call_limit = 1'000'000})
                    : nullptr;
    }
  }
  return tables;
}

// Builds the structural schema on each call; Run keeps prepared ones to avoid that cost per
// resource.
Result<void> apply_defaults(json::Value& object, const kube::GroupVersionKind& gvk,
                            const std::vector<CRD>& crds) {
  const CRD* crd = first_crd(crds, gvk);
  if (!crd) return {};
  auto s = defaulting_schema(*crd, gvk.version);
  if (!s) return std::unexpected(std::move(s).error());
  kubeschema::apply_defaults(object, **s);
  return {};
}

std::vector<kube::FieldError> validate_unknown_fields(json::Value& object,
                                                      const kubeschema::Structural& structural) {
  return kubeschema::unknown_field_errors(kubeschema::prune(object, structural, true));
}

std::string get_resource_name(const kube::Unstructured& resource) {
  std::string name = resource.get_name();
  if (!name.empty()) return name;
  const auto annotations = resource.get_annotations();
  const std::string* value = annotations.find(kCompositionResourceName);
  return value ? *value : std::string();
}

namespace {

// Resources whose result lines are held at once before they are written.
constexpr std::size_t kBatch = 512;

// Validates `count` resources, the one at `i` through `validate(run, i)`, a
// batch at a time on several threads, each into its own slot; the slots are
// written in order, so the bytes never depend on the threads.
template <class Validate>
Result<void> validate_all(const Ctx& ctx, std::size_t count, const std::vector<CRD>& crds,
                          const ValidationOptions& options, io::Writer& out, Validate validate) {
  auto tables = new_validators_and_structurals(crds);
  if (!tables) return wrap(std::move(tables).error(), "cannot create schema validators");
  const Run run(*tables, crds, options);
  // Zero or negative jobs become 1, and there are no more threads than resources: 8 jobs for 3
  // resources give 3.
  const std::size_t jobs =
      std::min<std::size_t>(static_cast<std::size_t>(std::max(1, options.jobs)), count);
  std::size_t missing = 0, failures = 0;
  std::vector<Outcome> outcomes;
  std::string text;
  for (std::size_t start = 0; start < count; start += kBatch) {
    const std::size_t end = std::min(count, start + kBatch);
    outcomes.assign(end - start, Outcome{});
    // Each fetch_add hands out an index once, so no two workers share a slot. The counter may run
    // past `end`, hence a new one for each batch.
    std::atomic<std::size_t> next{start};
    auto work = [&] {
      for (std::size_t i; (i = next.fetch_add(1)) < end;) {
        // Leaves slots empty; the check after the threads end returns before those are counted.
        if (ctx.cancelled()) return;
        outcomes[i - start] = validate(run, i);
      }
    };
    if (jobs <= 1) {
      work();
    } else {
      // The jthreads join when this block closes, so every worker is done before the outcomes are
      // read.
      std::vector<std::jthread> threads;
      for (std::size_t t = 0; t < jobs; ++t) threads.emplace_back(work);
    }
    if (ctx.cancelled()) return fail(Code::kCancelled, "validation cancelled");
    for (const Outcome& o : outcomes) {
      missing += o.missing;
      failures += o.failed;
      text += o.lines;
      // Gathers about 64 KiB per write. What remains is carried into the next batch and finally
      // goes out with the summary.
      if (text.size() >= 1 << 16) {
        if (auto w = out.write(text); !w) return wrap(std::move(w).error(), "cannot write output");
        text.clear();
      }
    }
  }
  // The subtraction cannot wrap, as no outcome is both failed and missing: 7 resources with 3
  // failures and 2 missing leave 2 successes.
  text += "Total " + std::to_string(count) + " resources: " + std::to_string(missing) +
          " missing schemas, " + std::to_string(count - failures - missing) + " success cases, " +
          std::to_string(failures) + " failure cases\n";
  if (auto w = out.write(text); !w) return wrap(std::move(w).error(), "cannot write output");
  // Tested after the summary is written, and ahead of missing schemas, so failures decide the
  // error when both occur.
  if (failures > 0) return fail(Code::kFailedPrecondition, "could not validate all resources");
  if (options.error_on_missing_schemas && missing > 0) {
    return fail(Code::kFailedPrecondition, "could not validate all resources, schema(s) missing");
  }
  return {};
}

}  // namespace

Result<void> schema_validation(const Ctx& ctx, std::vector<kube::Unstructured>& resources,
                               const std::vector<CRD>& crds, const ValidationOptions& options,
                               io::Writer& out) {
  return validate_all(
      ctx, resources.size(), crds, options, out,
      [&resources](const Run& run, std::size_t i) { return run.validate(resources[i]); });
}

Result<void> schema_validation(const Ctx& ctx, load::Objects& resources,
                               const std::vector<CRD>& crds, const ValidationOptions& options,
                               io::Writer& out) {
  return validate_all(ctx, resources.size(), crds, options, out,
                      [&resources](const Run& run, std::size_t i) {
                        // The local owns the object taken out and frees it on return; only the
                        // result lines stay until they are written.
                        kube::Unstructured resource = resources.take(i);
                        return run.validate(resource);
                      });
}

}  // namespace velmora::internal::validate
