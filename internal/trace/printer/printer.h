#pragma once

// The printers of resource trees: a table drawn as a tree ("default"), the
// same with extra columns and whole messages ("wide"), JSON, YAML, and an
// undirected Graphviz DOT graph ("dot"). Each prints one tree or a list of
// trees to a writer; printers keep no state between calls and run on the
// caller's thread.

#include <memory>
#include <string_view>

#include "internal/resource/resource.h"
#include "platform/errors/error.h"
#include "platform/io/io.h"

namespace velmora::internal::trace::printer {

using ::velmora::internal::resource::Resource;
using ::velmora::internal::resource::ResourceList;

class Printer {
 public:
  virtual ~Printer() = default;
  // One tree. Errors of the output are returned (see each printer).
  virtual Result<void> print(io::Writer& out, const Resource& root) = 0;
  // Several trees under one header (tables) or in one document or graph.
  virtual Result<void> print_list(io::Writer& out, const ResourceList& list) = 0;
};

// The table printers. The root's kind (a list's first item's) picks the table
// for the whole output: a package table (NAME, [PACKAGE,] VERSION, INSTALLED,
// HEALTHY, STATE, STATUS) for packages and their revisions, else a resource
// table (NAME, [RESOURCE,] SYNCED, READY, STATUS). Columns are aligned as
// Go's text/tabwriter aligns them (minimum 6, gap 3). Messages are cut to
// "..." and their last 64 bytes unless `wide`. Failures: "cannot write
// header", "cannot print resource tree", "cannot write row", "cannot flush tab
// writer", each around the cause; an empty list fails with "cannot print
// resource tree: resource list is empty" and writes nothing.
std::unique_ptr<Printer> new_default_printer(bool wide);

// The JSON form of the node or list (internal/resource's to_json), indented by
// two blanks, and a line break. Encode failures: "cannot marshal resource
// graph as JSON"; a write failure is returned as it is.
std::unique_ptr<Printer> new_json_printer();

// The same documents as YAML (keys sorted, as the YAML writer sorts them), and
// a line break after the document's own. Encode failures: "cannot marshal
// resource graph as YAML"; a write failure is returned as it is.
std::unique_ptr<Printer> new_yaml_printer();

// One graph node per tree node, numbered breadth first from "0", with a
// "label" of "Key: value" lines and "penwidth" 2, and one edge per parent and
// child. An empty list fails with "resource list is empty"; a write failure is
// returned as it is.
std::unique_ptr<Printer> new_dot_printer();

// The printer of an output name: "default", "wide", "json", "yaml" or "dot";
// any other fails with "unknown printer output type: %s".
Result<std::unique_ptr<Printer>> new_printer(std::string_view output);

}  // namespace velmora::internal::trace::printer
