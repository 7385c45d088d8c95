/*
 * Derives labels, file names and package sources by plain string work, and finds the compiled
 * package in a directory. friendly_id leaves the character rules to to_dns_label, and build_path
 * leaves the extension to replace_ext. Nothing here keeps state between calls.
 */
#include "pkg/vpkg/names.h"

#include "platform/fs/filesystem.h"

namespace velmora::vpkg {
namespace {

constexpr std::size_t kMaxLabel = 63;

}  // namespace

std::string label(std::string_view digest) {
  return std::string(kAnnotationKey) + ":" + std::string(digest);
}

std::string to_dns_label(std::string_view text) {
  std::string out;
  const std::size_t n = std::min(text.size(), kMaxLabel);
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
    } else if ((c == '-' || c == '.' || c == '/' || c == ':') && i != 0 && i != kMaxLabel - 1 &&
               i != text.size() - 1) {
      out += '-';
    }
  }
  // The position checks above do not keep '-' off the ends, since dropped characters shift what
  // follows: "A-b" leaves "-b" here and returns "b".
  const std::size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return "";
  return out.substr(first, out.find_last_not_of('-') - first + 1);
}

std::string friendly_id(std::string_view name, std::string_view hash) {
  // 50 + 1 + 12 is 63 bytes, exactly what to_dns_label reads, so a long name cannot push the hash
  // out.
  return to_dns_label(std::string(name.substr(0, 50)) + "-" + std::string(hash.substr(0, 12)));
}

std::string build_path(std::string_view dir, std::string_view name, std::string_view ext) {
  std::string joined = std::string(dir);
  if (!joined.empty() && !name.empty()) joined += '/';
  joined += name;
  return replace_ext(fs::clean(joined), ext);
}

std::string replace_ext(std::string_view path, std::string_view ext) {
  const std::size_t dot = path.rfind('.');
  // Both separators end an element, as on the systems package files travel between.
  const std::size_t slash = path.find_last_of("/\\");
  // A dot before the last separator belongs to a directory: "a.b/c" has its dot at 1 and its slash
  // at 3, so nothing is cut.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || slash < dot)) {
    path = path.substr(0, dot);
  }
  return std::string(path) + std::string(ext);
}

std::string parse_package_source_from_reference(const oci::Reference& ref) {
  const std::string& text = ref.original;
  const std::string id = ref.identifier();
  // Matching the whole ending keeps a registry port in place: with identifier "v1",
  // "host:5000/app:v1" gives "host:5000/app".
  for (const char sep : {':', '@'}) {
    const std::string ending = std::string(1, sep) + id;
    if (text.size() >= ending.size() && text.ends_with(ending)) {
      return text.substr(0, text.size() - ending.size());
    }
  }
  return text;
}

Result<std::string> find_vpkg_in_dir(const fs::FileSystem& fs, const std::string& dir) {
  auto names = fs.read_dir(dir);
  if (!names) return std::unexpected(std::move(names).error());
  std::optional<std::string> found;
  for (const std::string& name : *names) {
    if (name.size() < kVpkgExtension.size() || !name.ends_with(kVpkgExtension)) continue;
    // The scan goes on after a match so that a second one is an error, not a choice by listing
    // order.
    if (found) {
      return fail(Code::kInvalidArgument, "directory contains multiple compiled velmora packages");
    }
    found = name;
  }
  if (!found) return fail(Code::kNotFound, "directory does not contain a compiled velmora package");
  return *found;
}

}  // namespace velmora::vpkg
