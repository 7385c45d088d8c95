/*
 * Draws resource trees as a Graphviz graph. One root or a list of roots becomes a vector of
 * pointers, which is walked breadth first with a single queue; each resource taken adds a node,
 * its label and, unless it is a root, the edge from its parent. The label's layout follows the
 * kind: packages and their revisions get one, everything else another. The graph is built whole in
 * memory and written in one call at the end.
 */
#include <deque>
#include <string>

#include "internal/resource/vpkg/vpkg.h"
#include "internal/trace/printer/printer.h"
#include "pkg/resource/unstructured/view/view.h"
#include "platform/dot/dot.h"

namespace velmora::internal::trace::printer {
namespace {

namespace view = ::velmora::resource::unstructured::view;
namespace vpkg = ::velmora::internal::resource::vpkg;

struct DotLabel {
  std::string namespace_, api_version, name, ready, synced;

  std::string text() const {
    std::string s = "Name: " + name + "\nApiVersion: " + api_version + "\n";
    if (!namespace_.empty()) s += "Namespace: " + namespace_ + "\n";
    return s + "Ready: " + ready + "\nSynced: " + synced + "\n";
  }
};

struct DotPackageLabel {
  std::string api_version, name, pkg, installed, healthy, state, error;

  // Package and Healthy lines appear even when blank; Installed, State and Error only when set, so
  // one layout serves both packages and revisions.
  std::string text() const {
    std::string s = "Name: " + name + "\nApiVersion: " + api_version + "\nPackage: " + pkg + "\n";
    if (!installed.empty()) s += "Installed: " + installed + "\n";
    s += "Healthy: " + healthy + "\n";
    if (!state.empty()) s += "State: " + state + "\n";
    if (!error.empty()) s += "Error: " + error + "\n";
    return s;
  }
};

std::string label(const Resource& node) {
  const kube::Unstructured& o = node.unstructured;
  const kube::GroupVersionKind gvk = o.group_version_kind();
  const kube::GroupKind gk = gvk.group_kind();
  const bool package = vpkg::is_package_type(gk);
  if (package || vpkg::is_package_revision_type(gk)) {
    DotPackageLabel l{.api_version = gvk.api_version(), .name = o.get_name()};
    // Packages name their image in spec.package, revisions in spec.image. When the read fails, the
    // Package line stays blank and the reason goes to the Error line, which is not taken from
    // node.error.
    auto pkg = view::read(o).get_string(package ? "spec.package" : "spec.image");
    if (pkg) {
      l.pkg = std::move(*pkg);
    } else {
      l.error = pkg.error().text();
    }
    const auto healthy = node.get_condition("Healthy");
    l.healthy = healthy.status;
    if (package) {
      l.installed = node.get_condition("Installed").status;
    } else {
      l.state = healthy.reason;
    }
    return l.text();
  }
  return DotLabel{.namespace_ = o.get_namespace(),
                  .api_version = gvk.api_version(),
                  .name = o.get_kind() + "/" + o.get_name(),
                  .ready = node.get_condition("Ready").status,
                  .synced = node.get_condition("Synced").status}
      .text();
}

class DotPrinter final : public Printer {
 public:
  Result<void> print(io::Writer& out, const Resource& root) override {
    return print_graph(out, {&root});
  }

  Result<void> print_list(io::Writer& out, const ResourceList& list) override {
    // The check belongs here: with no roots, print_graph would go on to write a graph without
    // nodes.
    if (list.items.empty()) return fail(Code::kInvalidArgument, "resource list is empty");
    std::vector<const Resource*> roots;
    for (const Resource& r : list.items) roots.push_back(&r);
    return print_graph(out, roots);
  }

 private:
  // Breadth first; each node is named by the order in which it is taken.
  static Result<void> print_graph(io::Writer& out, const std::vector<const Resource*>& roots) {
    struct QueueItem {
      const Resource* resource;
      std::optional<dot::Graph::NodeIndex> parent;
    };
    dot::Graph g;
    std::deque<QueueItem> queue;
    // All roots are queued before any child, so in a list of two trees the roots are nodes 0 and 1
    // and their children start at 2.
    for (const Resource* r : roots) queue.push_back({r, std::nullopt});
    for (std::size_t id = 0; !queue.empty(); ++id) {
      QueueItem item = queue.front();
      queue.pop_front();
      const auto node = g.node(std::to_string(id));
      if (item.parent) g.edge(*item.parent, node);
      g.set_attribute(node, "label", label(*item.resource));
      g.set_attribute(node, "penwidth", "2");
      for (const Resource& child : item.resource->children) queue.push_back({&child, node});
    }
    return out.write(g.to_string());
  }
};

}  // namespace

std::unique_ptr<Printer> new_dot_printer() { return std::make_unique<DotPrinter>(); }

}  // namespace velmora::internal::trace::printer
