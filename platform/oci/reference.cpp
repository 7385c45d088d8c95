/*
 * Turns the text of an image reference into registry, repository, tag and digest, and prints the
 * normalised form. Reference::parse cuts pieces off one after another: the digest behind '@', the
 * tag at the end, the registry at the front, and what remains is the repository. The order
 * matters, because each step searches only what the earlier ones left. Each piece is checked by a
 * small validator or by Digest::parse, and every refusal goes through one helper that quotes the
 * whole input.
 */
#include "platform/oci/reference.h"

namespace velmora::oci {
namespace {

Error bad(std::string_view text, std::string why) {
  return Error(Code::kInvalidArgument,
               "invalid reference \"" + std::string(text) + "\": " + std::move(why));
}

bool is_alnum_lower(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// path-component := [a-z0-9]+ (separator [a-z0-9]+)*, separator := [_.] | "__" | "-"+
bool valid_component(std::string_view c) {
  // With both ends known to be letters or digits, every separator run found below lies between two
  // words.
  if (c.empty() || !is_alnum_lower(c.front()) || !is_alnum_lower(c.back())) return false;
  for (std::size_t i = 0; i < c.size();) {
    if (is_alnum_lower(c[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < c.size() && !is_alnum_lower(c[j])) ++j;
    // A run is judged as a whole: "a__b" gives "__", which passes, while "a___b" gives "___" and
    // "a.-b" gives ".-", which do not. Upper-case letters also fall into a run and are refused
    // that way.
    const std::string_view sep = c.substr(i, j - i);
    const bool ok = sep == "." || sep == "_" || sep == "__" ||
                    sep.find_first_not_of('-') == std::string_view::npos;
    if (!ok) return false;
    i = j;
  }
  return true;
}

bool valid_tag(std::string_view t) {
  auto word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  // A tag has 1 to 128 characters and may not begin with '.' or '-', though both may follow later.
  if (t.empty() || t.size() > 128 || !word(t[0])) return false;
  for (char c : t) {
    if (!word(c) && c != '.' && c != '-') return false;
  }
  return true;
}

bool valid_registry(std::string_view r) {
  if (r.empty()) return false;
  std::string_view host = r;
  // An IPv6 address has colons of its own, so the port is looked for only behind the closing
  // bracket. For "[::1]:5000" the address is "::1" and ":5000" is left.
  if (host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view v6 = host.substr(1, close - 1);
    if (v6.empty() || v6.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
      return false;
    }
    host = host.substr(close + 1);
    if (host.empty()) return true;
    if (host.front() != ':') return false;
  } else {
    const auto colon = host.find(':');
    const std::string_view name = host.substr(0, colon);
    if (name.empty()) return false;
    for (std::string_view label : {name}) {
      for (std::size_t i = 0; i < label.size(); ++i) {
        const char c = label[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!ok) return false;
      }
      if (label.front() == '-' || label.front() == '.' || label.back() == '-') return false;
    }
    if (colon == std::string_view::npos) return true;
    // Keeps the colon, so that both branches reach the port check with the text starting at ':'.
    // "registry.example:5000" leaves ":5000", and "registry.example:" leaves an empty port, which
    // is refused.
    host = host.substr(colon);
  }
  const std::string_view port = host.substr(1);
  return !port.empty() && port.size() <= 5 &&
         port.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

Result<Reference> Reference::parse(std::string_view text, const ReferenceOptions& options) {
  Reference ref;
  ref.original = std::string(text);
  std::string_view rest = text;
  // The digest goes first because its own "sha256:" holds a colon that would otherwise be taken
  // for the start of a tag.
  if (const auto at = rest.find('@'); at != std::string_view::npos) {
    auto d = Digest::parse(rest.substr(at + 1));
    if (!d) return std::unexpected(bad(text, d.error().message()));
    ref.digest = std::move(*d);
    rest = rest.substr(0, at);
  }
  // A ':' after the last '/' starts the tag; one before it belongs to a registry port.
  const auto slash = rest.rfind('/');
  const auto colon = rest.rfind(':');
  // In "registry.example:5000/org/pkg" the last colon is at 16 and the last slash at 25, so there
  // is no tag. In "ubuntu:22.04" there is no slash and the tag is "22.04".
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    ref.tag = std::string(rest.substr(colon + 1));
    if (!valid_tag(ref.tag)) return std::unexpected(bad(text, "invalid tag \"" + ref.tag + "\""));
    rest = rest.substr(0, colon);
  }
  const auto first = rest.find('/');
  if (first != std::string_view::npos) {
    const std::string_view head = rest.substr(0, first);
    // The first component is a registry only if it looks like a host. "org/pkg" therefore stays a
    // repository, while "localhost/a" names a registry.
    if (head.find_first_of(".:") != std::string_view::npos || head == "localhost" ||
        (!head.empty() && head.front() == '[')) {
      if (!valid_registry(head)) {
        return std::unexpected(bad(text, "invalid registry \"" + std::string(head) + "\""));
      }
      ref.registry = std::string(head);
      rest = rest.substr(first + 1);
    }
  }
  if (ref.registry.empty()) {
    if (options.strict) {
      return std::unexpected(bad(text, "the registry must be written out"));
    }
    ref.registry = std::string(options.default_registry);
  }
  // Comes after the default is filled in and before the "library/" test, so both spellings of
  // Docker Hub end up the same.
  if (ref.registry == "index.docker.io") ref.registry = std::string(kDefaultRegistry);
  if (rest.empty()) return std::unexpected(bad(text, "missing repository"));
  std::string_view path = rest;
  while (true) {
    const auto s = path.find('/');
    // An empty component, as in "org//pkg" or after a trailing slash, is refused here too.
    if (!valid_component(path.substr(0, s))) {
      return std::unexpected(
          bad(text, "repository \"" + std::string(rest) +
                        "\" must be lower-case letters and digits with single separators"));
    }
    if (s == std::string_view::npos) break;
    path = path.substr(s + 1);
  }
  ref.repository = std::string(rest);
  if (ref.registry == kDefaultRegistry && ref.repository.find('/') == std::string::npos) {
    ref.repository = "library/" + ref.repository;
  }
  // The limit covers registry, slash and repository together, including an added "library/".
  if (ref.repository_name().size() > 255) {
    return std::unexpected(bad(text, "repository name longer than 255 characters"));
  }
  // A digest already fixes the image, so "latest" is added only when neither was written.
  if (ref.tag.empty() && !ref.digest) {
    if (options.strict) return std::unexpected(bad(text, "a tag or digest must be written out"));
    ref.tag = std::string(kDefaultTag);
  }
  return ref;
}

std::string Reference::to_string() const {
  if (digest) return repository_name() + "@" + digest->to_string();
  return repository_name() + ":" + tag;
}

Reference Reference::with_tag(std::string t) const {
  Reference r = *this;
  r.tag = std::move(t);
  // The digest has to go, since to_string() and identifier() prefer it over a tag.
  r.digest.reset();
  r.original = r.to_string();
  return r;
}

Reference Reference::with_digest(Digest d) const {
  Reference r = *this;
  r.tag.clear();
  r.digest = std::move(d);
  // No text was parsed for the new reference, so its normalised form takes that place.
  r.original = r.to_string();
  return r;
}

}  // namespace velmora::oci
