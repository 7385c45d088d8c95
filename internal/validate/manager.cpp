/*
 * Collects CRDs in two passes around a download step. The first prep_extensions call sorts the
 * caller's objects into crds_, deps_ and confs_, the three collections that the rest works on.
 * cache_and_load then grows deps_ from the dependencies of the configurations in confs_, brings
 * each image in deps_ into the cache, and reads them all back. What it read goes through
 * prep_extensions again, which is how packaged schemas become CRDs. The caller's objects must
 * therefore be sorted in before cache_and_load runs, or their packages are not followed. Failures
 * travel up as Result values, each level wrapping the error with its own context.
 */
#include "internal/validate/manager.h"

#include <cmath>

#include "apis/apiextensions/v1/composite_resource_definition.h"
#include "apis/apiextensions/v1/register.h"
#include "apis/pkg/meta/v1/register.h"
#include "apis/pkg/v1/register.h"
#include "internal/validate/extract.h"
#include "pkg/fieldpath/paved.h"
#include "pkg/vcrd/vcrd.h"
#include "platform/gofmt/excerpt.h"
#include "platform/json/encode.h"
#include "platform/kube/codec.h"
#include "platform/oci/digest.h"

namespace velmora::internal::validate {
namespace crd = apis::k8s::apiextensions::v1;
namespace meta = apis::pkg::meta::v1;
namespace xv1 = apis::apiextensions::v1;
namespace pkgv1 = apis::pkg::v1;

namespace {

// A value that JSON cannot hold (a YAML .nan or .inf), as encoding would find it.
const json::Value* non_finite(const json::Value& v) {
  // Searches depth first and returns the first offending number, or null when there is none. The
  // pointer refers into v, so it is valid only while v lives unchanged.
  switch (v.kind()) {
    case json::Kind::kDouble:
      return std::isfinite(v.as_double()) ? nullptr : &v;
    case json::Kind::kArray:
      for (const json::Value& e : v.as_array()) {
        if (const json::Value* bad = non_finite(e)) return bad;
      }
      return nullptr;
    case json::Kind::kObject:
      for (const auto& [key, e] : v.as_object()) {
        if (const json::Value* bad = non_finite(e)) return bad;
      }
      return nullptr;
    default:
      return nullptr;
  }
}

// The object's record: its JSON form decoded. Encoding a generic object fails
// only on numbers JSON cannot hold, so only those are looked for.
template <class T>
Result<T> decode_as(const kube::Unstructured& u, std::string_view marshal_error,
                    std::string_view unmarshal_error) {
  if (const json::Value* bad = non_finite(u.value())) {
    // The encoder is run on the single bad value just to obtain its error text. Should it succeed
    // after all, decoding goes on as usual.
    auto text = json::encode(*bad);  // fails, naming the value as Go's encoder does
    if (!text) return wrap(std::move(text).error(), std::string(marshal_error));
  }
  auto r = kube::decode<T>(u.value());
  if (!r) return wrap(std::move(r).error(), std::string(unmarshal_error));
  return r;
}

// Reads spec.package by path instead of decoding the whole object, so the other fields of a
// Provider, Function or Configuration are not checked here. The paved view works on a copy, which
// leaves u as it was.
Result<std::string> package_of(const kube::Unstructured& u, std::string_view failure) {
  json::Value copy = u.value();
  auto image = fieldpath::pave(copy).get_string("spec.package");
  if (!image) return wrap(std::move(image).error(), std::string(failure));
  return image;
}

// Tells a digest such as sha256:<hex> from a tag or other version text, which decides the
// separator that add_dependencies puts in the image reference.
bool is_digest(const std::string& version) { return oci::Digest::parse(version).has_value(); }

// The package a dependency names: the first present of package, configuration,
// provider and function.
const std::optional<std::string>& dependency_package(const meta::Dependency& d) {
  // Presence counts, not content: a package field holding an empty string wins over a filled
  // configuration field, and the caller then skips the dependency. The result refers into d, so d
  // must outlive it.
  for (const std::optional<std::string>* p : {&d.package, &d.configuration, &d.provider}) {
    if (p->has_value()) return *p;
  }
  return d.function;
}

}  // namespace

ManagerOption with_velmora_image(std::string image) {
  return [image = std::move(image)](Manager& m) {
    if (!image.empty()) m.deps_.insert(image);
  };
}

ManagerOption with_update_cache(bool update) {
  return [update](Manager& m) { m.update_cache_ = update; };
}

// The option copies its captured pointer instead of moving it out, so it can be applied to several
// managers, which then share the fetcher.
ManagerOption with_fetcher(std::shared_ptr<const ImageFetcher> fetcher) {
  return [fetcher = std::move(fetcher)](Manager& m) { m.fetcher_ = fetcher; };
}

ManagerOption with_environment(runenv::Environment& env) {
  return [&env](Manager& m) { m.env_ = &env; };
}

ManagerOption with_home_dir(std::string home) {
  return [home = std::move(home)](Manager& m) { m.home_ = home; };
}

ManagerOption with_blob_record_dir(std::string dir) {
  return [dir = std::move(dir)](Manager& m) { m.blob_record_dir_ = dir; };
}

Manager::Manager(std::string cache_dir, fs::FileSystem& fs, io::Writer& writer,
                 const std::vector<ManagerOption>& options)
    : cache_dir_(std::move(cache_dir)), fs_(fs), writer_(writer) {
  // Options run before the cache exists because with_home_dir sets the home_ that the cache is
  // built with. An option must not touch cache_, which is still null here.
  for (const ManagerOption& o : options) o(*this);
  cache_ = std::make_unique<LocalCache>(fs_, cache_dir_, home_);
}

std::unique_ptr<Manager> new_manager(std::string cache_dir, fs::FileSystem& fs, io::Writer& writer,
                                     const std::vector<ManagerOption>& options) {
  return std::make_unique<Manager>(std::move(cache_dir), fs, writer, options);
}

// Makes the registry fetcher on first use and keeps it for later calls. One set by with_fetcher is
// found first, so the environment is then not consulted. The manager shares ownership, and callers
// must not delete the pointer. A failure stores nothing, so a later call tries again.
Result<const ImageFetcher*> Manager::fetcher() {
  if (!fetcher_) {
    if (!env_) return fail(Code::kFailedPrecondition, "no registry fetcher configured");
    auto transport = env_->transport();
    if (!transport) return std::unexpected(std::move(transport).error());
    fetcher_ = new_fetcher(**transport, env_->keychain(), blob_record_dir_);
  }
  return fetcher_.get();
}

// Runs on the caller's objects and again at the end of cache_and_load on the cached ones. Packages
// named in that last pass are recorded in deps_ and confs_, but that call no longer follows or
// downloads them.
Result<void> Manager::prep_extensions(const std::vector<kube::Unstructured>& objects) {
  for (const kube::Unstructured& u : objects) {
    const kube::GroupVersionKind gvk = u.group_version_kind();
    if (gvk.group == crd::kGroup && gvk.kind == crd::kCustomResourceDefinitionKind) {
      auto c = decode_as<crd::CustomResourceDefinition>(u, "cannot marshal CRD to JSON",
                                                        "cannot unmarshal CRD YAML");
      if (!c) return std::unexpected(std::move(c).error());
      crds_.push_back(std::move(*c));
    } else if (gvk.group == xv1::kGroup && gvk.kind == xv1::kCompositeResourceDefinitionKind) {
      auto vrd = decode_as<xv1::CompositeResourceDefinition>(u, "cannot marshal VRD to JSON",
                                                             "cannot unmarshal VRD YAML");
      if (!vrd) return std::unexpected(std::move(vrd).error());
      const std::string name = gofmt::quote_excerpt(vrd->metadata.name);
      auto composite = vcrd::for_composite_resource(*vrd);
      if (!composite) {
        return wrap(std::move(composite).error(), "cannot derive composite CRD from VRD " + name);
      }
      // The composite CRD is added before the claim is derived, so it stays in crds_ even when the
      // claim fails.
      crds_.push_back(std::move(*composite));
      if (vrd->offers_claim()) {
        auto claim = vcrd::for_composite_resource_claim(*vrd);
        if (!claim)
          return wrap(std::move(claim).error(), "cannot derive claim CRD from VRD " + name);
        crds_.push_back(std::move(*claim));
      }
    } else if (gvk.group == pkgv1::kGroup && gvk.kind == pkgv1::kProviderKind) {
      auto image = package_of(u, "cannot get provider package image");
      if (!image) return std::unexpected(std::move(image).error());
      // deps_ is a set, so a package named by several objects is handled once.
      deps_.insert(std::move(*image));
    } else if (gvk.group == pkgv1::kGroup && gvk.kind == pkgv1::kFunctionKind) {
      auto image = package_of(u, "cannot get function package image");
      if (!image) return std::unexpected(std::move(image).error());
      deps_.insert(std::move(*image));
    } else if (gvk.group == pkgv1::kGroup && gvk.kind == pkgv1::kConfigurationKind) {
      auto image = package_of(u, "cannot get package image");
      if (!image) return std::unexpected(std::move(image).error());
      // A configuration whose metadata is known already is not fetched again.
      confs_.try_emplace(std::move(*image));
    } else if (gvk.group == meta::kGroup && gvk.kind == meta::Configuration::kKind) {
      auto conf = decode_as<meta::Configuration>(u, "cannot marshal configuration to JSON",
                                                 "cannot unmarshal configuration YAML");
      if (!conf) return std::unexpected(std::move(conf).error());
      // The name is copied first because conf is moved from in the next statement. Metadata given
      // later under the same name replaces the earlier entry.
      const std::string name = conf->metadata.name;
      confs_.insert_or_assign(name, std::move(*conf));
    }
  }
  return {};
}

// Walks the dependency graph breadth first, one level of configurations at a time. A reference
// enters the next level only if confs_ lacks it, and it is added to confs_ at that moment, so
// shared dependencies are visited once and cycles end: if A needs B and B needs A, A is already
// known and is not queued again.
Result<void> Manager::add_dependencies(const Ctx& ctx, std::set<std::string> level) {
  while (!level.empty()) {
    std::set<std::string> next;
    for (const std::string& key : level) {
      // Every key in a level is already in confs_, so this lookup inserts nothing. An empty entry
      // is a package whose metadata is still unread; an entry with metadata skips to its
      // dependencies and is not itself added to deps_.
      if (!confs_[key]) {
        deps_.insert(key);
        // The metadata stored with cached schemas names the dependencies of
        // those very schemas, and reading it needs no registry.
        std::optional<std::string> meta_text;
        // When updating, the cached metadata is passed over, since the package fetched anew may
        // name other dependencies.
        if (!update_cache_) {
          auto cached = cache_->load_meta(key);
          if (!cached) return wrap(std::move(cached).error(), "cannot download package " + key);
          meta_text = std::move(*cached);
        }
        if (!meta_text) {
          auto f = fetcher();
          if (!f) return wrap(std::move(f).error(), "cannot download package " + key);
          auto layer = (*f)->fetch_base_layer(ctx, key);
          if (!layer) return wrap(std::move(layer).error(), "cannot download package " + key);
          auto content = extract_package_content(*layer->layer);
          if (!content)
            return wrap(std::move(content).error(), "cannot extract package file and meta");
          // Copied, not moved: the text is decoded below, while the original goes into fetched_
          // for cache_dependencies to store.
          meta_text = content->meta;
          fetched_[key] = Fetched{.ref = std::move(layer->ref),
                                  .objects = std::move(content->objects),
                                  .meta = std::move(content->meta)};
        }
        // Metadata of comments only reads as a configuration without dependencies.
        auto conf = kube::decode_yaml<meta::Configuration>(*meta_text);
        if (!conf) return wrap(std::move(conf).error(), "cannot unmarshal configuration YAML");
        confs_[key] = std::move(*conf);
      }
      // confs_ grows inside this loop. That is sound because inserting into a std::map leaves
      // references to its existing elements valid.
      for (const meta::Dependency& d : confs_[key]->get_dependencies()) {
        const std::optional<std::string>& pkg = dependency_package(d);
        if (!pkg || pkg->empty()) continue;
        // Package repo/net with version v1 gives repo/net:v1, while a digest version gives
        // repo/net@sha256:<hex>.
        const std::string image = *pkg + (is_digest(d.version) ? "@" : ":") + d.version;
        deps_.insert(image);
        // Every dependency's image joins deps_, but only one with its configuration field set is
        // followed further.
        if (d.configuration && !confs_.contains(image)) {
          confs_.emplace(image, std::nullopt);
          next.insert(image);
        }
      }
    }
    level = std::move(next);
  }
  return {};
}

// Builds the whole line first so that it goes out in a single write. A failed write ends the run's
// downloads.
Result<void> Manager::print(std::string_view what, const std::string& image) {
  std::string line(what);
  line += "  ";
  line += image;
  line += '\n';
  if (auto r = writer_.write(line); !r) return wrap(std::move(r).error(), "cannot write output");
  return {};
}

Result<void> Manager::cache_dependencies(const Ctx& ctx) {
  if (auto r = cache_->init(); !r)
    return wrap(std::move(r).error(), "cannot initialize cache directory");
  for (const std::string& image : deps_) {
    // The result reads as what is missing: an empty string means that the image is fully cached,
    // any other text that it must be downloaded.
    auto missing = cache_->exists(image);
    if (!missing)
      return wrap(std::move(missing).error(), "cannot check if cache exists for " + image);
    if (!missing->empty()) {
      if (auto r = print("schemas does not exist, downloading:", image); !r) return r;
    } else if (update_cache_) {
      if (auto r = print("updating cached schemas:", image); !r) return r;
    } else {
      continue;
    }
    std::string ref;
    std::vector<std::string> documents;
    std::string meta;
    // A package read while following dependencies is taken from memory. Its content is moved out,
    // so the entry is erased at once.
    if (auto it = fetched_.find(image); it != fetched_.end()) {
      ref = it->second.ref;
      documents = std::move(it->second.objects);
      meta = std::move(it->second.meta);
      fetched_.erase(it);
    } else {
      auto f = fetcher();
      if (!f) return wrap(std::move(f).error(), "cannot download package " + image);
      auto layer = (*f)->fetch_base_layer(ctx, image);
      // Only a missing base layer leads to the fallback, which extracts CRDs from all layers of
      // the image; other fetch errors end the call. On this path meta stays empty.
      if (!layer && is_err_base_layer_not_found(layer.error())) {
        auto whole = (*f)->fetch_image(ctx, image);
        if (!whole) return wrap(std::move(whole).error(), "cannot extract crds");
        auto crds = extract_package_crds(whole->layers);
        if (!crds) return wrap(std::move(crds).error(), "cannot find crds");
        ref = std::move(whole->ref);
        documents = std::move(*crds);
      } else if (!layer) {
        return wrap(std::move(layer).error(), "cannot download package " + image);
      } else {
        auto content = extract_package_content(*layer->layer);
        if (!content)
          return wrap(std::move(content).error(), "cannot extract package file and meta");
        ref = std::move(layer->ref);
        documents = std::move(content->objects);
        meta = std::move(content->meta);
      }
    }
    // The entry is stored by the reference the fetcher returned, yet looked up by image in exists
    // and load, so both must lead to the same entry. Images stored before a failure stay cached.
    if (auto r = cache_->store(documents, ref, meta); !r) {
      return wrap(std::move(r).error(), "cannot store base layer");
    }
  }
  return {};
}

// Reads every image back from the cache, including those just downloaded, so cached and fresh
// packages take the same path. It relies on cache_dependencies having succeeded for all of deps_.
Result<std::vector<kube::Unstructured>> Manager::load_dependencies() {
  std::vector<kube::Unstructured> out;
  for (const std::string& image : deps_) {
    auto objects = cache_->load(image);
    if (!objects) return wrap(std::move(objects).error(), "cannot load cache for " + image);
    out.insert(out.end(), std::make_move_iterator(objects->begin()),
               std::make_move_iterator(objects->end()));
  }
  return out;
}

Result<void> Manager::cache_and_load(const Ctx& ctx, bool clean_cache) {
  if (clean_cache) {
    if (auto r = cache_->flush(); !r)
      return wrap(std::move(r).error(), "cannot flush cache directory");
  }
  // Must follow the flush and precede add_dependencies, which reads cached metadata.
  // cache_dependencies calls init again, so init has to tolerate being repeated.
  if (auto r = cache_->init(); !r)
    return wrap(std::move(r).error(), "cannot initialize cache directory");
  // The keys are copied into a set of their own because add_dependencies adds to confs_ while it
  // walks the level.
  std::set<std::string> level;
  for (const auto& [key, conf] : confs_) level.insert(key);
  if (auto r = add_dependencies(ctx, std::move(level)); !r) {
    return wrap(std::move(r).error(), "cannot add package dependencies");
  }
  if (auto r = cache_dependencies(ctx); !r) {
    return wrap(std::move(r).error(), "cannot cache package dependencies");
  }
  auto loaded = load_dependencies();
  if (!loaded) return wrap(std::move(loaded).error(), "cannot load cache");
  return prep_extensions(*loaded);
}

}  // namespace velmora::internal::validate
