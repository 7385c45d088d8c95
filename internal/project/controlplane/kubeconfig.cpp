/*
 * Merges one kubeconfig into the file of another, working on generic parsed values so that keys
 * this code does not know survive the round trip. The incoming text is parsed first, then the
 * existing file is checked and loaded over a default skeleton, the three named lists are merged,
 * and the current context is set. The disk is touched last: a parse or shape error in either
 * document returns before a directory or file is written.
 */
#include "internal/project/controlplane/kubeconfig.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/fs/filesystem.h"
#include "platform/fs/output.h"
#include "platform/json/value.h"
#include "platform/kubeclient/kubeconfig.h"
#include "platform/yaml/emitter.h"
#include "platform/yaml/reader.h"

namespace velmora::project::controlplane {
namespace {

using errors::Code;

// Replaces the entry of `entry`'s name in `list`, or appends it.
void put_named(json::Value& list, const json::Value& entry) {
  // An entry without a name matches nothing and is appended. When the list holds a name twice, the
  // first is replaced and the later one stays.
  const json::Value* name = entry.find("name");
  for (auto& e : list.as_array()) {
    const json::Value* n = e.find("name");
    if (n && name && *n == *name) {
      e = entry;
      return;
    }
  }
  list.as_array().push_back(entry);
}

}  // namespace

Result<std::string> user_kubeconfig_path() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return fail(Code::kFailedPrecondition, "no home directory: HOME is not set");
  return std::string(home) + "/.kube/config";
}

Result<void> write_kubeconfig(const std::string& path, std::string_view config) {
  auto incoming = yaml::parse(config);
  if (!incoming) return wrap(std::move(incoming).error(), "invalid kubeconfig");
  if (!incoming->is_object())
    return fail(Code::kInvalidArgument, "invalid kubeconfig: not a mapping");

  json::Value merged = json::Object{
      {"apiVersion", "v1"},        {"kind", "Config"},       {"preferences", json::Object{}},
      {"clusters", json::Array{}}, {"users", json::Array{}}, {"contexts", json::Array{}},
      {"current-context", ""}};
  auto fs = fs::new_os_filesystem();
  struct stat st{};
  bool exists = ::stat(path.c_str(), &st) == 0;
  // ENOENT alone counts as a missing file. Any other stat failure, such as a denied directory,
  // must stop here, or an existing file would be treated as new.
  if (!exists && errno != ENOENT) return std::unexpected(fs::os_error("stat", path, errno));
  if (exists) {
    auto text = fs->read_file(path);
    if (!text) return wrap(std::move(text).error(), "cannot read kubeconfig " + path);
    // The typed result is dropped after the check; the text is parsed again below as a generic
    // value, which is what gets merged and written.
    if (auto valid = kubeclient::parse_config(*text, fs::dir(path)); !valid) {
      return wrap(std::move(valid).error(),
                  "kubeconfig " + path + " is not valid; it was left unchanged");
    }
    auto doc = yaml::parse(*text);
    if (!doc)
      return wrap(std::move(doc).error(),
                  "kubeconfig " + path + " is not valid; it was left unchanged");
    // A null document, as an empty file gives, keeps the skeleton built above.
    if (doc->is_object()) merged = std::move(*doc);
    else if (!doc->is_null())
      return fail(Code::kInvalidArgument,
                  "kubeconfig " + path + " is not a mapping; it was left unchanged");
  }
  auto& out = merged.as_object();
  for (const char* list : {"clusters", "users", "contexts"}) {
    json::Value* into = out.find(list);
    if (!into || into->is_null()) {
      out.set(list, json::Array{});
      into = out.find(list);
    }
    if (!into->is_array())
      return fail(Code::kInvalidArgument,
                  std::string("kubeconfig ") + path + ": " + list + " is not a list");
    const json::Value* from = incoming->find(list);
    if (!from || !from->is_array()) continue;
    for (const auto& e : from->as_array()) put_named(*into, e);
  }
  const json::Value* current = incoming->find("current-context");
  // An incoming config without a current context clears the one in the file.
  out.set("current-context", current ? *current : json::Value(""));
  auto text = yaml::emit(merged);
  if (!text) return std::unexpected(std::move(text).error());
  if (!exists) {
    std::string dir = fs::dir(path);
    std::error_code ec;
    // Parents get default permissions and the last directory gets 0700 from mkdir. For
    // /home/u/.kube/config this call covers /home/u and mkdir makes .kube; EEXIST leaves a present
    // directory's mode alone.
    std::filesystem::create_directories(fs::dir(dir), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(fs::os_error("mkdir", dir, errno));
  }
  return fs::write_output_file(path, *text, 0600);
}

}  // namespace velmora::project::controlplane
