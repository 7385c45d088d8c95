/*
 * Packs container images into one tar archive and turns such an archive back into images. Writing
 * streams each configuration and each distinct layer as an entry and finishes with a manifest.json
 * that ties them together. Reading starts from manifest.json, or from index.json when that is
 * absent, and builds images whose layers hold an opener rather than data. A tar stream is read
 * forwards, so a lookup opens the archive afresh and scans from its start. The opener passed in
 * must therefore work repeatedly, and for as long as the returned layers are in use.
 */
#include "platform/oci/tarball/tarball.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "platform/fs/filesystem.h"
#include "platform/json/encode.h"
#include "platform/json/parse.h"
#include "platform/kube/codec.h"
#include "platform/oci/layer.h"
#include "platform/oci/media_type.h"
#include "platform/tar/tar.h"

namespace velmora::oci::tarball {
namespace {

// manifest.json and configurations are read whole; more than this is not an
// archive we made or a daemon saved.
constexpr std::size_t kMaxDocument = 64 << 20;

// One element of the array in manifest.json, as read() decodes it. write() builds the same three
// keys by hand as a JSON object, so a key changed here has to be changed there too.
struct ManifestEntry {
  static constexpr std::string_view kGoName = "tarball.Descriptor";
  std::string config;
  kube::List<std::string> repo_tags;
  kube::List<std::string> layers;

  template <class V>
  static void fields(V& v) {
    v("Config", &ManifestEntry::config);
    v("RepoTags", &ManifestEntry::repo_tags);
    v("Layers", &ManifestEntry::layers);
  }
};

// Entry names and the names looked up both pass through this, so "./a/layer.tar",
// "././a/layer.tar" and "a/layer.tar" compare equal. Just leading "./" is removed; ".." and inner
// "./" stay as they are.
std::string clean(std::string_view name) {
  while (name.starts_with("./")) name.remove_prefix(2);
  return std::string(name);
}

// A reader of one archive entry that owns the archive's stream.
class EntryReader final : public io::Reader {
 public:
  EntryReader(std::unique_ptr<io::Reader> archive, std::unique_ptr<tar::Reader> entry)
      : archive_(std::move(archive)), entry_(std::move(entry)) {}
  Result<std::size_t> read(std::span<char> buf) override { return entry_->read(buf); }

 private:
  // Declared before entry_ on purpose: members are destroyed in reverse order, so the tar reader,
  // which was built on a reference to this stream, goes first. Moving the unique_ptr leaves the
  // stream at its address, so that reference stays valid.
  std::unique_ptr<io::Reader> archive_;
  std::unique_ptr<tar::Reader> entry_;
};

// A Docker daemon saves a layer that several images share once and links the
// others to it; links are followed this many times.
constexpr int kMaxLinks = 8;

// The archive path a link entry `h` found as `name` points at: a symbolic
// link's target is taken from the link's directory, a hard link's from the
// archive's root. Nothing for a target that leaves the archive.
std::optional<std::string> link_target(const tar::Header& h, const std::string& name) {
  std::string target = h.linkname;
  if (h.type == tar::kTypeSymlink && !target.starts_with("/")) {
    const auto slash = name.rfind('/');
    // The link's own directory is kept with its slash: "a/layer.tar" linking to "../b/layer.tar"
    // becomes "a/../b/layer.tar", which cleans to "/b/layer.tar" and is returned as "b/layer.tar".
    // A link at the top level has no slash and its target is used unchanged.
    if (slash != std::string::npos) target = name.substr(0, slash + 1) + target;
  }
  target = fs::clean("/" + target);
  // The root is a directory and names no entry that could be opened.
  if (target == "/") return std::nullopt;
  return clean(target.substr(1));
}

// Opens the archive and moves to the regular entry `name`, following links.
// `fn` is given the reader there and the entry's header.
template <class Fn>
auto at_entry(const io::Opener& open, const std::string& name, Fn fn)
    -> decltype(fn(std::unique_ptr<io::Reader>{}, std::unique_ptr<tar::Reader>{}, tar::Header{})) {
  // Changes with each link followed, while `name` stays what the caller asked for and is what the
  // errors report. Entry names are cleaned before the comparison but this is not, so callers must
  // pass a name without a leading "./".
  std::string want = name;
  // Pass 0 looks for the name itself, so up to nine passes follow at most eight links; a ninth
  // link ends in the error below. Links that form a circle end the same way.
  for (int links = 0; links <= kMaxLinks; ++links) {
    // A link's target may lie before the link in the archive, so the next pass needs a new stream
    // from the start.
    auto archive = open();
    if (!archive) return std::unexpected(std::move(archive).error());
    auto r = std::make_unique<tar::Reader>(**archive);
    std::optional<std::string> next;
    while (!next) {
      auto h = r->next();
      if (!h) return wrap(std::move(h).error(), "reading image archive");
      // A null header marks the end of the archive. read() relies on the kNotFound code to tell an
      // absent document from a broken archive, so it must not be changed or wrapped into another
      // code.
      if (!*h) return fail(Code::kNotFound, "file " + name + " not found in image archive");
      if (clean((*h)->name) != want) continue;
      // The first regular entry or link of that name decides. An entry of another type, such as a
      // directory, is passed over and the scan goes on.
      if ((*h)->type == tar::kTypeRegular) return fn(std::move(*archive), std::move(r), **h);
      if ((*h)->type == tar::kTypeSymlink || (*h)->type == tar::kTypeHardLink) {
        next = link_target(**h, want);
        if (!next) {
          return fail(Code::kInvalidArgument,
                      "file " + name + " in image archive links outside the archive");
        }
      }
    }
    want = *next;
  }
  return fail(Code::kInvalidArgument, "file " + name + " in image archive: too many links");
}

// Opens the archive and moves to the entry `name`.
Result<std::unique_ptr<io::Reader>> open_entry(const io::Opener& open, const std::string& name) {
  return at_entry(open, name,
                  [](std::unique_ptr<io::Reader> archive, std::unique_ptr<tar::Reader> r,
                     const tar::Header&) -> Result<std::unique_ptr<io::Reader>> {
                    return std::make_unique<EntryReader>(std::move(archive), std::move(r));
                  });
}

Result<std::string> read_entry(const io::Opener& open, const std::string& name) {
  auto r = open_entry(open, name);
  if (!r) return std::unexpected(std::move(r).error());
  // The cap is 64 << 20 = 67,108,864 bytes, which bounds the memory one document can take. Layers
  // do not come through here; they are streamed from open_entry().
  auto data = io::read_all(**r, kMaxDocument);
  if (!data) return wrap(std::move(data).error(), "reading " + name + " from image archive");
  return data;
}

// What the archive's header and first bytes tell about an entry.
struct EntryInfo {
  std::int64_t size = 0;
  bool gzip = false;  // starts with the gzip magic bytes
};

// Reads at most two bytes of content, and the size comes from the header. When `name` is a link,
// both describe the regular entry it leads to, since at_entry() calls back with that one.
Result<EntryInfo> entry_info(const io::Opener& open, const std::string& name) {
  return at_entry(open, name,
                  [](std::unique_ptr<io::Reader>, std::unique_ptr<tar::Reader> r,
                     const tar::Header& h) -> Result<EntryInfo> {
                    EntryInfo info{.size = h.size};
                    char magic[2] = {};
                    std::size_t got = 0;
                    // A read may return one byte at a time, so it is repeated until both are
                    // there. Zero means the end: an entry of zero or one byte leaves `got` below 2
                    // and counts as not gzip.
                    while (got < 2) {
                      auto n = r->read(std::span<char>(magic + got, 2 - got));
                      if (!n) return std::unexpected(std::move(n).error());
                      if (*n == 0) break;
                      got += *n;
                    }
                    info.gzip = got == 2 && magic[0] == '\x1f' && magic[1] == '\x8b';
                    return info;
                  });
}

// The digest a layer entry is named by ("<64 hex digits>.tar.gz", as archives
// of this layout name compressed blobs), or nothing for any other name.
std::optional<Digest> digest_of_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".tar.gz";
  // The length must be exactly 64 + 7 = 71 characters, so a name with a directory in front is not
  // taken for a digest. Uppercase hex digits are refused below as well.
  if (!name.ends_with(kSuffix) || name.size() != 64 + kSuffix.size()) return std::nullopt;
  std::string_view hex = name.substr(0, 64);
  if (!std::all_of(hex.begin(), hex.end(),
                   [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); }))
    return std::nullopt;
  return Digest{.algorithm = "sha256", .hex = std::string(hex)};
}

// A tar header carries the size ahead of the content, so this takes data that is already whole in
// memory.
Result<void> write_entry(tar::Writer& w, const std::string& name, std::string_view data) {
  if (auto r = w.write_header({.name = name, .size = static_cast<std::int64_t>(data.size())}); !r) {
    return r;
  }
  return w.write(data);
}

// Where an OCI image layout keeps a blob: "blobs/sha256/" followed by the hex digits for a sha256
// digest.
std::string blob_path(const Digest& d) { return "blobs/" + d.algorithm + "/" + d.hex; }

constexpr std::string_view kRefNameAnnotation = "org.opencontainers.image.ref.name";
constexpr std::string_view kImageNameAnnotation = "io.containerd.image.name";
// Indexes inside indexes are followed this deep; a deeper chain is not an archive
// anything writes.
constexpr int kMaxIndexDepth = 8;

// The images an OCI image layout archive's index names, nested indexes followed.
// An image's tags are the full names its descriptor is annotated with.
Result<void> read_layout_index(const io::Opener& open, std::string_view text, int depth,
                               std::vector<LoadedImage>& out) {
  // The top index has depth 0, so depths 0 to 8 are parsed and 9 is refused. This bounds the
  // recursion whatever the archive holds.
  if (depth > kMaxIndexDepth) {
    return fail(Code::kInvalidArgument, "image archive nests indexes too deeply");
  }
  auto index = IndexManifest::parse(text);
  if (!index) return wrap(std::move(index).error(), "parsing image index of image archive");
  // One descriptor that fails makes the whole call fail, and `out` may then already hold earlier
  // images; read() drops them and returns just the error.
  for (const Descriptor& d : index->manifests) {
    // Read before the media type is looked at, so a listed blob that is missing or does not match
    // its digest is an error even for an artifact that would be skipped.
    auto blob = read_entry(open, blob_path(d.digest));
    if (!blob) return std::unexpected(std::move(blob).error());
    if (sha256(*blob) != d.digest) {
      return fail(Code::kDataLoss, "image archive blob " + d.digest.to_string() +
                                       " does not match its digest (got " +
                                       sha256(*blob).to_string() + ")");
    }
    if (media_type::is_index(d.media_type)) {
      if (auto r = read_layout_index(open, *blob, depth + 1, out); !r) return r;
      continue;
    }
    if (!media_type::is_image(d.media_type)) continue;  // attestations and other artifacts
    auto manifest = Manifest::parse(*blob);
    if (!manifest) return wrap(std::move(manifest).error(), "parsing " + d.digest.to_string());
    auto config = read_entry(open, blob_path(manifest->config.digest));
    if (!config) return std::unexpected(std::move(config).error());
    auto cfg = ConfigFile::parse(*config);
    if (!cfg) return wrap(std::move(cfg).error(), manifest->config.digest.to_string());
    // The loop below indexes diff_ids by the layer's position, so the two lists must have equal
    // length.
    if (cfg->rootfs.diff_ids.size() != manifest->layers.size()) {
      return fail(Code::kInvalidArgument,
                  "image configuration " + manifest->config.digest.to_string() + " lists " +
                      std::to_string(cfg->rootfs.diff_ids.size()) + " layers, its manifest " +
                      std::to_string(manifest->layers.size()));
    }
    ImageParts parts{.manifest_media_type = d.media_type,
                     .config_media_type = manifest->config.media_type,
                     .raw_config = std::move(*config),
                     .annotations = manifest->annotations};
    for (std::size_t i = 0; i < manifest->layers.size(); ++i) {
      const Descriptor& l = manifest->layers[i];
      // Captures copies of the opener and the path because the layer outlives this call. Nothing
      // is opened here; each call of `entry` scans the archive anew.
      io::Opener entry = [open, name = blob_path(l.digest)] { return open_entry(open, name); };
      LayerPtr layer;
      // An uncompressed layer is built from its stream alone. A compressed one also gets the diff
      // ID at the same position and the digest and size from its descriptor.
      if (l.media_type == media_type::kOciUncompressedLayer ||
          l.media_type == media_type::kDockerUncompressedLayer) {
        layer = uncompressed_layer(std::move(entry));
      } else {
        layer = compressed_layer(std::move(entry), l.media_type, cfg->rootfs.diff_ids[i],
                                 std::make_pair(l.digest, l.size));
      }
      parts.layers.push_back({.layer = std::move(layer), .annotations = l.annotations});
    }
    std::vector<std::string> tags;
    // The first key with a full name wins, so an image gets at most one tag. A value without ':',
    // '/' or '@', such as "latest", names no repository and is passed over; "example/app:1" is
    // taken.
    for (std::string_view key : {kImageNameAnnotation, kRefNameAnnotation}) {
      const std::string* name = d.annotations.find(key);
      if (name && name->find_first_of(":/@") != std::string::npos) {
        tags.push_back(*name);
        break;
      }
    }
    out.push_back({.image = assemble_image(std::move(parts)), .tags = std::move(tags)});
  }
  return {};
}

}  // namespace

// Entries go out as they are produced: configuration, then layers, image by image, with
// manifest.json last because it lists names gathered on the way. After an error `out` holds an
// incomplete archive that the caller has to discard.
Result<void> write(const std::vector<TaggedImage>& images, io::Writer& out) {
  tar::Writer w(out);
  json::Array entries;
  // Shared by all images of the call, so a layer that two images have in common is stored once.
  std::set<Digest> written;
  for (const TaggedImage& t : images) {
    auto raw = t.image->raw_config();
    if (!raw) return wrap(std::move(raw).error(), "reading image configuration");
    const std::string config_name = sha256(*raw).to_string();
    if (auto r = write_entry(w, config_name, *raw); !r) return r;
    auto layers = t.image->layers();
    if (!layers) return wrap(std::move(layers).error(), "reading image layers");
    json::Array layer_names;
    for (const LayerPtr& l : *layers) {
      auto d = l->digest();
      if (!d) return wrap(std::move(d).error(), "reading layer digest");
      auto size = l->size();
      if (!size) return wrap(std::move(size).error(), "reading layer size");
      // digest_of_name() recognizes this form, which lets read() recover the digest from the name
      // without reading the layer. The two must change together.
      const std::string name = d->hex + ".tar.gz";
      layer_names.push_back(name);
      // Comes after the name was added to layer_names: an image lists all its layers, in order,
      // even when an earlier one already stored the bytes.
      if (!written.insert(*d).second) continue;
      auto blob = l->compressed();
      if (!blob) return wrap(std::move(blob).error(), "reading layer " + d->to_string());
      // Checks the bytes against the digest and size while they stream, so a mismatch shows up as
      // an error of write_from(), after the header has been written.
      auto checked = verifying_reader(std::move(*blob), *d, *size);
      if (auto r = w.write_header({.name = name, .size = *size}); !r) return r;
      if (auto r = w.write_from(*checked); !r) {
        return wrap(std::move(r).error(), "writing layer " + d->to_string());
      }
    }
    // Stays a default value, not an empty array, for an image without tags.
    json::Value tags;
    if (!t.tags.empty()) {
      json::Array a;
      for (const Reference& ref : t.tags) a.push_back(ref.to_string());
      tags = std::move(a);
    }
    entries.push_back(json::Object{{"Config", config_name},
                                   {"RepoTags", std::move(tags)},
                                   {"Layers", std::move(layer_names)}});
  }
  auto manifest = json::encode(json::Value(std::move(entries)));
  if (!manifest) return std::unexpected(std::move(manifest).error());
  if (auto r = write_entry(w, "manifest.json", *manifest); !r) return r;
  return w.close();
}

// Merges references to the same image into one entry and sorts, so the order of `images` does not
// decide the order of the output. With b:1 and a:1 on image X and c:1 on Y, X is written first
// with tags a:1 and b:1, then Y with c:1.
Result<void> write_tagged(const std::vector<std::pair<Reference, ImagePtr>>& images,
                          io::Writer& out) {
  struct Group {
    ImagePtr image;
    std::vector<Reference> tags;
    // The group's sorted tags joined by commas, used just as the key to order groups.
    std::string joined;
  };
  std::vector<Group> groups;
  std::map<Digest, std::size_t> by_digest;
  for (const auto& [ref, img] : images) {
    auto d = manifest_digest(*img);
    if (!d) return wrap(std::move(d).error(), "reading image digest of " + ref.to_string());
    // groups.size() is the index a new group is about to get, so the push_back must follow
    // directly. Indexes are stored because pointers would dangle when the vector grows.
    auto [it, fresh] = by_digest.try_emplace(*d, groups.size());
    if (fresh) groups.push_back({.image = img});
    groups[it->second].tags.push_back(ref);
  }
  for (Group& g : groups) {
    // Sorting has to precede the joining below, or the key would depend on the order of the input.
    std::sort(g.tags.begin(), g.tags.end(), [](const Reference& a, const Reference& b) {
      return a.to_string() < b.to_string();
    });
    for (const Reference& t : g.tags) {
      if (!g.joined.empty()) g.joined += ',';
      g.joined += t.to_string();
    }
  }
  std::sort(groups.begin(), groups.end(),
            [](const Group& a, const Group& b) { return a.joined < b.joined; });
  std::vector<TaggedImage> ordered;
  ordered.reserve(groups.size());
  for (Group& g : groups)
    ordered.push_back({.image = std::move(g.image), .tags = std::move(g.tags)});
  return write(ordered, out);
}

Result<std::vector<LoadedImage>> read(io::Opener open) {
  // An archive that does not open fails as it does, not as one without entries.
  if (auto archive = open(); !archive) return std::unexpected(std::move(archive).error());
  auto raw = read_entry(open, "manifest.json");
  // Just a missing manifest.json leads to the index; any other failure, such as a damaged archive,
  // is reported further down as it is.
  if (!raw && raw.error().code() == Code::kNotFound) {
    // No Docker manifest: an OCI image layout archive, when it has an index.
    auto index = read_entry(open, "index.json");
    if (!index) {
      if (index.error().code() == Code::kNotFound) {
        return fail(Code::kInvalidArgument, "image archive has no manifest.json");
      }
      return std::unexpected(std::move(index).error());
    }
    std::vector<LoadedImage> out;
    if (auto r = read_layout_index(open, *index, 0, out); !r) return std::unexpected(r.error());
    return out;
  }
  if (!raw) return std::unexpected(std::move(raw).error());
  auto doc = json::parse(*raw);
  if (!doc) return wrap(std::move(doc).error(), "parsing manifest.json of image archive");
  // Checked first because as_array() below needs an array.
  if (!doc->is_array()) {
    return fail(Code::kInvalidArgument, "manifest.json of image archive is not a list");
  }
  std::vector<LoadedImage> out;
  for (const json::Value& v : doc->as_array()) {
    ManifestEntry e;
    if (!v.is_object()) return fail(Code::kInvalidArgument, "manifest.json entry is not an object");
    if (auto r = kube::decode(v, e); !r) return wrap(std::move(r).error(), "parsing manifest.json");
    const std::string config_name = clean(e.config);
    // Also catches a name such as "./", which is empty once cleaned.
    if (config_name.empty())
      return fail(Code::kInvalidArgument, "manifest.json entry names no Config");
    auto config = read_entry(open, config_name);
    if (!config) return std::unexpected(std::move(config).error());
    auto cfg = ConfigFile::parse(*config);
    if (!cfg) return wrap(std::move(cfg).error(), config_name);
    if (cfg->rootfs.diff_ids.size() != e.layers.size()) {
      return fail(Code::kInvalidArgument, "image configuration " + config_name + " lists " +
                                              std::to_string(cfg->rootfs.diff_ids.size()) +
                                              " layers, manifest.json " +
                                              std::to_string(e.layers.size()));
    }
    // manifest.json records no media types, so the image is given Docker's.
    ImageParts parts{.manifest_media_type = std::string(media_type::kDockerManifest),
                     .config_media_type = std::string(media_type::kDockerConfig),
                     .raw_config = std::move(*config)};
    for (std::size_t i = 0; i < e.layers.size(); ++i) {
      const std::string name = clean(e.layers[i]);
      // The content decides whether a layer is compressed, not its file name. It costs one scan of
      // the archive per layer, more if the name is a link.
      auto info = entry_info(open, name);
      if (!info) return std::unexpected(std::move(info).error());
      io::Opener entry = [open, name] { return open_entry(open, name); };
      if (info->gzip) {
        // A blob named by its digest is taken at its word here, so that a push
        // to a registry holding it reads none of it; every reader that uses the
        // digest for what it reads (an upload, an archive written) checks the
        // bytes against it as they stream.
        std::optional<std::pair<Digest, std::int64_t>> known;
        // Any other name leaves `known` empty, and the layer is made without a digest or size.
        if (auto d = digest_of_name(name)) known = std::pair{*d, info->size};
        parts.layers.push_back(
            {.layer = compressed_layer(std::move(entry), std::string(media_type::kDockerLayer),
                                       cfg->rootfs.diff_ids[i], std::move(known))});
      } else {
        parts.layers.push_back({.layer = uncompressed_layer(std::move(entry))});
      }
    }
    out.push_back({.image = assemble_image(std::move(parts)),
                   .tags = std::vector<std::string>(e.repo_tags.begin(), e.repo_tags.end())});
  }
  return out;
}

// Without a tag the archive must hold exactly one image; none and several are both refused. With a
// tag, the number of images does not matter.
Result<ImagePtr> image(io::Opener open, const std::optional<Reference>& tag) {
  auto all = read(std::move(open));
  if (!all) return std::unexpected(std::move(all).error());
  if (!tag) {
    if (all->size() != 1) {
      return fail(Code::kInvalidArgument, "image archive holds " + std::to_string(all->size()) +
                                              " images; name one by its tag");
    }
    return all->front().image;
  }
  for (const LoadedImage& l : *all) {
    for (const std::string& t : l.tags) {
      // Both sides are compared as printed references, so different spellings that parse to the
      // same reference match. Stored tags that do not parse are skipped, and the first match in
      // archive order is returned.
      auto ref = Reference::parse(t);
      if (ref && ref->to_string() == tag->to_string()) return l.image;
    }
  }
  return fail(Code::kNotFound, "tag " + tag->to_string() + " not found in image archive");
}

}  // namespace velmora::oci::tarball
