#pragma once

// Charts: a gzipped tar archive whose entries all lie under one directory
// named after the chart, holding Chart.yaml (the metadata), values.yaml (the
// default values), templates/ (text templates that render manifests), crds/
// (CustomResourceDefinitions installed before anything else) and other files
// the templates may read.

#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"
#include "platform/json/value.h"

namespace velmora::project::helm {

struct File {
  std::string name;  // relative to the chart's directory ("templates/x.yaml")
  std::string data;
};

struct Chart {
  json::Value metadata;  // Chart.yaml as an object
  json::Value values;    // values.yaml (an object; numbers read as float64)
  std::string values_text;
  std::vector<File> templates;  // sorted by name
  std::vector<File> crds;       // sorted by name
  std::vector<File> files;      // everything but Chart.yaml, values.yaml, templates/ and charts/

  std::string name() const;
  std::string version() const;
};

// Limits on what an archive may unpack to.
inline constexpr std::size_t kMaxChartSize = 100u << 20;  // all files together
inline constexpr std::size_t kMaxFileSize = 5u << 20;     // one file

// Loads a chart from the bytes of its archive. Fails with kInvalidArgument
// naming the fault: not gzip or tar, entries outside one top directory or
// climbing out of it, no Chart.yaml, a Chart.yaml without name or with a
// version that is not semantic, malformed YAML, sizes past the limits, or
// dependencies under charts/, which this client does not render.
Result<Chart> load_archive(std::string_view tgz);

// Turns every number of a YAML or JSON tree into a float64, as a chart's
// values are read.
json::Value numbers_as_floats(json::Value v);

}  // namespace velmora::project::helm
