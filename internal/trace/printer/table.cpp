/*
 * Prints resource trees as an aligned text table, one row per resource, with the tree drawn in the
 * NAME column. The first root decides between the resource and the package layout, and the header
 * and every row of the output then use that layout. A depth-first walk builds each name with its
 * branch glyphs, a row function picks the conditions and the status text, and the row goes as
 * tab-separated cells to a tab writer. That writer has to be flushed after the last row, since
 * column widths depend on rows still to come.
 */
#include <string>
#include <vector>

#include "internal/resource/vpkg/vpkg.h"
#include "internal/trace/printer/printer.h"
#include "pkg/resource/unstructured/view/view.h"
#include "platform/gofmt/utf8.h"
#include "platform/oci/reference.h"
#include "platform/tabwriter/tabwriter.h"

namespace velmora::internal::trace::printer {
namespace {

namespace view = ::velmora::resource::unstructured::view;
namespace vpkg = ::velmora::internal::resource::vpkg;
using apis::core::v2::Condition;

constexpr std::size_t kMaxMessageLength = 64;
constexpr std::string_view kCompositionResourceName = "velmora.io/composition-resource-name";

std::string dash_if_empty(std::string s) { return s.empty() ? "-" : s; }

// "..." and the message's last 64 bytes. A cut that falls inside a valid
// multi-byte character moves back to the start of that character, so all 64
// bytes stay and the character is shown whole (65 to 67 bytes then); bytes
// that are no valid character are cut where the count falls.
std::string cut(std::string message, bool wide) {
  if (wide || message.size() <= kMaxMessageLength) return message;
  std::size_t from = message.size() - kMaxMessageLength;
  auto continuation = [&](std::size_t at) {
    return (static_cast<unsigned char>(message[at]) & 0xC0) == 0x80;
  };
  // A character is at most four bytes: its start lies at most three back.
  for (std::size_t back = 1; continuation(from) && back <= 3 && back <= from; ++back) {
    // The loop's back <= from keeps this from wrapping below zero: a 65-byte message has from = 1,
    // so only byte 0 is tried.
    const std::size_t start = from - back;
    // Example: 100 bytes with a four-byte character at 34 to 37 put the cut at 36. Byte 35 is a
    // continuation, byte 34 decodes to size 4, more than the 2 bytes stepped back, so the cut
    // moves to 34 and 66 bytes are kept.
    if (continuation(start)) continue;
    // Decoding stops at the first byte that does not belong: a valid
    // character that reaches past the cut is one the cut would split.
    if (gofmt::decode_rune(std::string_view(message).substr(start)).size > back) from = start;
    break;
  }
  return "..." + message.substr(from);
}

std::string status_cell(const std::string& status, const std::string& message, bool wide) {
  std::string m = cut(message, wide);
  return m.empty() ? status : status + ": " + m;
}

struct ResourceRow {
  bool wide;
  std::string resource_name, name, synced, ready, status;

  std::string text() const {
    std::string s = name + "\t";
    if (wide) s += resource_name + "\t";
    return s + synced + "\t" + ready + "\t" + status;
  }
};

struct PackageRow {
  bool wide;
  std::string package_img, name, version, installed, healthy, state, status;

  // The closing tab makes STATUS a tab-terminated cell, which takes part in the alignment, unlike
  // in ResourceRow.
  std::string text() const {
    std::string s = name + "\t";
    if (wide) s += package_img + "\t";
    return s + version + "\t" + installed + "\t" + healthy + "\t" + state + "\t" + status + "\t";
  }
};

// The first match decides STATUS: deletion, then a node error, then both conditions True, then a
// Synced problem that has text, then Ready. SYNCED and READY show the conditions whichever branch
// is taken.
ResourceRow resource_row(const Resource& node, std::string name, bool wide) {
  const Condition ready = node.get_condition("Ready");
  const Condition synced = node.get_condition("Synced");
  std::string status, message;
  if (!view::get_string(node.unstructured, "metadata.deletionTimestamp").value_or("").empty()) {
    status = "Deleting";
  } else if (node.error) {
    status = "Error";
    message = node.error->text();
  } else if (ready.status == "True" && synced.status == "True") {
    status = ready.reason;
  } else if (synced.status != "True" && (!synced.reason.empty() || !synced.message.empty())) {
    status = synced.reason;
    message = synced.message;
  } else {
    // Also reached when Synced is not True but carries neither reason nor message.
    status = ready.reason;
    message = ready.message;
  }
  const auto annotations = node.unstructured.get_annotations();
  const std::string* resource_name = annotations.find(kCompositionResourceName);
  return {.wide = wide,
          .resource_name = resource_name ? *resource_name : "",
          .name = std::move(name),
          .synced = dash_if_empty(synced.status),
          .ready = dash_if_empty(ready.status),
          .status = status_cell(status, message, wide)};
}

PackageRow package_row(const Resource& node, std::string name, bool wide) {
  const Condition healthy = node.get_condition("Healthy");
  const Condition installed = node.get_condition("Installed");
  const kube::GroupKind gk = node.unstructured.group_version_kind().group_kind();
  const auto fields = view::read(node.unstructured);
  std::string status, message, package, state;
  if (node.error) {
    status = "Error";
    message = node.error->text();
  } else if (vpkg::is_package_type(gk)) {
    if (healthy.status == "True" && installed.status == "True") {
      status = healthy.reason;
    } else if (installed.status != "True" &&
               (!installed.reason.empty() || !installed.message.empty())) {
      status = installed.reason;
      message = installed.message;
    } else if (healthy.status != "True" && (!healthy.reason.empty() || !healthy.message.empty())) {
      status = healthy.reason;
      message = healthy.message;
    } else {
      // No condition that is short of True has text here. With Installed True for
      // ActivePackageRevision and no Healthy condition, for example, STATUS shows
      // ActivePackageRevision.
      status = installed.reason;
      message = installed.message;
    }
    if (auto p = fields.get_string("spec.package")) {
      package = std::move(*p);
    } else {
      // STATE is otherwise unused for a package, so it carries the read error.
      state = p.error().text();
    }
  } else if (vpkg::is_package_revision_type(gk)) {
    status = healthy.reason;
    message = healthy.message;
    auto desired = fields.get_string("spec.desiredState");
    state = desired ? std::move(*desired) : desired.error().text();
    if (auto image = fields.get_string("spec.image")) {
      package = std::move(*image);
    } else {
      // Replaces the desired state, or the read error put there before.
      state = image.error().text();
    }
  } else if (!vpkg::is_package_runtime_config_type(gk)) {
    // Any other kind in a package table lands here; runtime configs are let through with a blank
    // status.
    status = "Unknown package type";
  }
  std::string version;
  // Only a parsed tag reference is split: repository org/app with tag v1 and no registry gives
  // PACKAGE org/app and VERSION v1. Digests and text that does not parse stay whole in PACKAGE and
  // leave VERSION blank.
  if (auto ref = oci::Reference::parse(package, {.strict = true}); ref && !ref->is_digest()) {
    package = ref->registry.empty() ? ref->repository : ref->registry + "/" + ref->repository;
    version = ref->tag;
  }
  return {.wide = wide,
          .package_img = std::move(package),
          .name = std::move(name),
          .version = std::move(version),
          .installed = dash_if_empty(installed.status),
          .healthy = dash_if_empty(healthy.status),
          .state = dash_if_empty(std::move(state)),
          .status = status_cell(status, message, wide)};
}

bool is_package_table(const Resource& r) {
  const kube::GroupKind gk = r.unstructured.group_version_kind().group_kind();
  return vpkg::is_package_type(gk) || vpkg::is_package_revision_type(gk);
}

// Built from the row structs so that header and rows have the same number of cells, with and
// without the wide column.
std::string header(bool package_table, bool wide) {
  if (package_table) {
    return PackageRow{.wide = wide, .package_img = "PACKAGE", .name = "NAME", .version = "VERSION",
                      .installed = "INSTALLED", .healthy = "HEALTHY", .state = "STATE",
                      .status = "STATUS"}
        .text();
  }
  return ResourceRow{.wide = wide, .resource_name = "RESOURCE", .name = "NAME", .synced = "SYNCED",
                     .ready = "READY", .status = "STATUS"}
      .text();
}

class DefaultPrinter final : public Printer {
 public:
  explicit DefaultPrinter(bool wide) : wide_(wide) {}

  Result<void> print(io::Writer& out, const Resource& root) override {
    return print_trees(out, {&root});
  }

  Result<void> print_list(io::Writer& out, const ResourceList& list) override {
    if (list.items.empty()) {
      return wrap(Error(Code::kInvalidArgument, "resource list is empty"),
                  "cannot print resource tree");
    }
    std::vector<const Resource*> roots;
    for (const Resource& r : list.items) roots.push_back(&r);
    return print_trees(out, roots);
  }

 private:
  // roots must not be empty, as front() is read at once; print passes one root and print_list
  // checks its list.
  Result<void> print_trees(io::Writer& out, const std::vector<const Resource*>& roots) {
    tabwriter::Writer w(out, {.min_width = 6, .tab_width = 4, .padding = 3, .pad_char = ' '});
    const bool packages = is_package_table(*roots.front());
    if (auto r = w.write(header(packages, wide_) + "\n"); !r) {
      return wrap(std::move(r).error(), "cannot write header");
    }
    for (const Resource* root : roots) {
      if (auto r = print_resource_tree(w, *root, packages); !r) {
        return wrap(std::move(r).error(), "cannot print resource tree");
      }
    }
    if (auto r = w.flush(); !r) return wrap(std::move(r).error(), "cannot flush tab writer");
    return {};
  }

  // Depth first, children in order: each row's NAME carries the tree's glyphs.
  Result<void> print_resource_tree(tabwriter::Writer& w, const Resource& root, bool packages) {
    struct QueueItem {
      const Resource* resource;
      int depth;
      bool is_last;
      std::string prefix;
    };
    std::vector<QueueItem> stack{{&root, 0, false, ""}};
    while (!stack.empty()) {
      // Moved out before the pop, as the pushes below may reallocate the vector.
      QueueItem item = std::move(stack.back());
      stack.pop_back();
      std::string name, child_prefix;
      if (item.depth == 0) {
        // A root has no glyph and hands its children the empty prefix, so they start at the left
        // edge.
        child_prefix = item.prefix;
      } else if (item.is_last) {
        name = item.prefix + "└─ ";
        // Below a last child no branch continues, so blanks replace the bar; both forms are three
        // columns wide, which keeps the depths aligned.
        child_prefix = item.prefix + "   ";
      } else {
        name = item.prefix + "├─ ";
        child_prefix = item.prefix + "│  ";
      }
      const kube::Unstructured& o = item.resource->unstructured;
      name += o.get_kind() + "/" + o.get_name();
      if (const std::string ns = o.get_namespace(); !ns.empty()) name += " (" + ns + ")";
      std::string row = packages ? package_row(*item.resource, std::move(name), wide_).text()
                                 : resource_row(*item.resource, std::move(name), wide_).text();
      if (auto r = w.write(row + "\n"); !r) return wrap(std::move(r).error(), "cannot write row");
      const auto& children = item.resource->children;
      // Pushed in reverse so that the first child is popped first, and i + 1 == size marks the
      // last one. The condition tests before it decrements, which keeps the unsigned index right
      // for a node without children.
      for (std::size_t i = children.size(); i-- > 0;) {
        stack.push_back({&children[i], item.depth + 1, i + 1 == children.size(), child_prefix});
      }
    }
    return {};
  }

  // Set once at construction; adds the PACKAGE or RESOURCE column and turns off the cutting of
  // messages.
  bool wide_;
};

}  // namespace

std::unique_ptr<Printer> new_default_printer(bool wide) {
  return std::make_unique<DefaultPrinter>(wide);
}

}  // namespace velmora::internal::trace::printer
