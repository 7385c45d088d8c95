/*
 * Unpacks a chart archive in memory and sorts its entries into metadata, default values,
 * templates, CRDs and other files. Each entry's path is first checked and cut down to its place
 * inside the chart, and its declared size is tested before its data is read. The top directory
 * name and the running size total are carried from entry to entry, so the result depends on the
 * archive as a whole. Required metadata is validated after the last entry, because entries may
 * come in any order.
 */
#include "internal/project/helm/chart.h"

#include <algorithm>

#include "platform/io/io.h"
#include "platform/semver/semver.h"
#include "platform/tar/gzip.h"
#include "platform/tar/tar.h"
#include "platform/yaml/reader.h"

namespace velmora::project::helm {
namespace {

Error invalid(std::string message) { return Error(Code::kInvalidArgument, std::move(message)); }

// Gives an empty string for a missing key, a non-string value or a non-object, so callers test for
// empty instead of handling an error.
std::string text_of(const json::Value& v, std::string_view key) {
  const json::Value* f = v.is_object() ? v.find(key) : nullptr;
  return f && f->is_string() ? f->as_string() : "";
}

// The entry's path inside the chart directory, or an error for one that
// would land outside it.
Result<std::string> inner_path(const std::string& name, std::string& top) {
  std::string n = name;
  while (n.starts_with("./")) n.erase(0, 2);
  if (n.starts_with('/'))
    return std::unexpected(invalid("chart archive entry " + name + " is absolute"));
  auto slash = n.find('/');
  std::string first = n.substr(0, slash);
  // The first entry fixes the top directory and later ones must share it; top belongs to the
  // caller and lasts across calls. For "./web/templates/a.yaml", top becomes "web" and the result
  // is "templates/a.yaml".
  if (top.empty()) top = first;
  if (first != top) {
    return std::unexpected(
        invalid("chart archive holds more than one chart directory: " + top + " and " + first));
  }
  // A name without a slash has no path inside the chart. The empty result tells load_archive to
  // skip it.
  if (slash == std::string::npos) return std::string();
  std::string rest = n.substr(slash + 1);
  std::size_t at = 0;
  // Compares whole segments, so "a/../b" is refused while a file called "a..b" passes.
  while (at <= rest.size()) {
    auto end = rest.find('/', at);
    std::string_view seg =
        std::string_view(rest).substr(at, end == std::string::npos ? end : end - at);
    if (seg == "..")
      return std::unexpected(invalid("chart archive entry " + name + " climbs out of the chart"));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return rest;
}

}  // namespace

std::string Chart::name() const { return text_of(metadata, "name"); }
std::string Chart::version() const { return text_of(metadata, "version"); }

// Walks arrays and objects recursively and changes integers only. Above 2^53 a double can't hold
// each integer, so 9007199254740993 becomes 9007199254740992.
json::Value numbers_as_floats(json::Value v) {
  if (v.is_int()) return json::Value(static_cast<double>(v.as_int()));
  if (v.is_array()) {
    for (auto& e : v.as_array()) e = numbers_as_floats(std::move(e));
  } else if (v.is_object()) {
    for (auto& [k, e] : v.as_object()) e = numbers_as_floats(std::move(e));
  }
  return v;
}

Result<Chart> load_archive(std::string_view tgz) {
  auto gz = tar::new_gzip_reader(io::view_reader(tgz));
  if (!gz) return wrap(std::move(gz).error(), "reading chart archive");
  tar::Reader tr(**gz);
  Chart chart;
  std::string top;
  std::size_t total = 0;
  bool have_meta = false, have_values = false;
  while (true) {
    auto h = tr.next();
    if (!h) return wrap(std::move(h).error(), "reading chart archive");
    if (!*h) break;
    // Directories and links are dropped before the path check, so they neither set the top
    // directory nor count towards the size.
    if ((*h)->type != tar::kTypeRegular) continue;
    auto path = inner_path((*h)->name, top);
    if (!path) return std::unexpected(std::move(path).error());
    if (path->empty()) continue;
    // Judged by the header, so an oversized file is refused before its data is read into memory.
    if (static_cast<std::size_t>((*h)->size) > kMaxFileSize) {
      return std::unexpected(invalid("chart file " + *path + " is larger than 5 MiB"));
    }
    // Counts each regular file with an inner path, whichever group it ends up in.
    total += static_cast<std::size_t>((*h)->size);
    if (total > kMaxChartSize)
      return std::unexpected(invalid("chart unpacks to more than 100 MiB"));
    auto data = io::read_all(tr, kMaxFileSize + 1);
    if (!data) return wrap(std::move(data).error(), "reading chart file " + *path);
    if (*path == "Chart.yaml") {
      auto meta = yaml::parse(*data);
      if (!meta) return wrap(std::move(meta).error(), "Chart.yaml");
      if (!meta->is_object()) return std::unexpected(invalid("Chart.yaml is not a mapping"));
      chart.metadata = std::move(*meta);
      have_meta = true;
    } else if (*path == "values.yaml") {
      auto values = yaml::parse(*data);
      if (!values) return wrap(std::move(values).error(), "values.yaml");
      if (!values->is_null() && !values->is_object())
        return std::unexpected(invalid("values.yaml is not a mapping"));
      // An empty values.yaml parses to null and is treated as no defaults, so templates always get
      // an object.
      chart.values =
          values->is_null() ? json::Value(json::Object{}) : numbers_as_floats(std::move(*values));
      chart.values_text = std::move(*data);
      have_values = true;
    } else if (path->starts_with("templates/")) {
      chart.templates.push_back({*path, std::move(*data)});
    } else if (path->starts_with("charts/")) {
      return std::unexpected(
          invalid("chart " + top +
                  " has dependencies under charts/, which this chart client does not render"));
    } else {
      // A CRD file is kept twice, for installing and for templates to read. This copy has to come
      // before the next line moves the data away.
      if (path->starts_with("crds/")) chart.crds.push_back({*path, *data});
      chart.files.push_back({*path, std::move(*data)});
    }
  }
  if (!have_meta) return std::unexpected(invalid("chart archive holds no Chart.yaml"));
  if (!have_values) chart.values = json::Object{};
  if (chart.name().empty())
    return std::unexpected(invalid("validation: chart.metadata.name is required"));
  // An unquoted version such as 1.2 is a YAML number, which version() returns as an empty string,
  // so it is refused here.
  if (chart.version().empty() || !semver::Version::parse(chart.version())) {
    return std::unexpected(
        invalid("validation: chart.metadata.version \"" + chart.version() + "\" is invalid"));
  }
  // Sorting by name makes the result independent of the order in which the archive was packed.
  auto by_name = [](const File& a, const File& b) { return a.name < b.name; };
  std::sort(chart.templates.begin(), chart.templates.end(), by_name);
  std::sort(chart.crds.begin(), chart.crds.end(), by_name);
  std::sort(chart.files.begin(), chart.files.end(), by_name);
  return chart;
}

}  // namespace velmora::project::helm
