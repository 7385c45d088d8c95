/*
 * Resolves a resource argument to a cluster type, reads the object or objects it names, expands
 * each into its tree, and prints the result or hands a single tree to a live display. run_trace
 * drives the steps in order, and one that fails ends the run with its error. The text is gathered
 * in full before it is written, so a tree that fails leaves no partial list on the output. Watch
 * mode builds its trees through the same get_resource_tree, called by a Producer on a second
 * thread that sends messages to the display.
 */
#include "internal/trace/trace.h"

#include <unistd.h>

#include <ostream>
#include <stop_token>
#include <thread>

#include "internal/resource/vpkg/vpkg.h"
#include "internal/resource/vrm/vrm.h"
#include "internal/terminal/interactive.h"
#include "internal/trace/printer/printer.h"
#include "internal/trace/watch.h"
#include "platform/fs/filesystem.h"
#include "platform/gofmt/quote.h"
#include "platform/kubeclient/connect.h"
#include "platform/kubeclient/resource_argument.h"
#include "platform/term/console.h"

namespace velmora::internal::trace {
namespace {

using ::velmora::internal::resource::ObjectReference;
using ::velmora::internal::resource::Resource;
using ::velmora::internal::resource::ResourceList;
namespace vpkg = ::velmora::internal::resource::vpkg;
namespace vrm = ::velmora::internal::resource::vrm;

// The leading space sets the hint apart from the namespace before it, which is empty for a
// cluster-scoped object: "namespace= (verify context, ...".
constexpr const char* kVerify = " (verify context, namespace, and that the resource exists)";

std::string kind_name_namespace(const std::string& kind, const std::string& name,
                                const std::string& ns) {
  return "kind=" + kind + " name=" + name + " namespace=" + ns + kVerify;
}

// Empty fields are left out, so the log entry of a cluster-scoped root has no namespace key.
json::Value reference_json(const ObjectReference& ref) {
  json::Object o;
  if (!ref.kind.empty()) o.set("kind", ref.kind);
  if (!ref.namespace_.empty()) o.set("namespace", ref.namespace_);
  if (!ref.name.empty()) o.set("name", ref.name);
  if (!ref.api_version.empty()) o.set("apiVersion", ref.api_version);
  return o;
}

// The group is added only where there is one: "pods" without a group and "subnets" in
// "ec2.example.org" give "pods, subnets.ec2.example.org".
std::string type_names(const std::vector<kubeclient::RESTMapping>& mappings) {
  std::string out;
  for (const auto& m : mappings) {
    if (!out.empty()) out += ", ";
    out += m.resource.resource;
    if (!m.resource.group.empty()) out += "." + m.resource.group;
  }
  return out;
}

// The mapping of the type argument. A bare word that names no resource type
// may name a category the cluster publishes ("claim"): it stands for the one
// type in it. A category of several types names none of them, as for kubectl,
// which also refuses to look a name up in several types at once.
Result<kubeclient::RESTMapping> map_type(const Ctx& ctx, kubeclient::RESTMapper& mapper,
                                         const std::string& type) {
  auto mapping = kubeclient::mapping_for(ctx, mapper, type);
  // Only a dotless word that was plainly not found goes on to the categories. A dot marks a
  // version or group, and after a failed discovery the type may exist unseen, so a category must
  // not stand in for it. The success test comes first because error() may be read only on a
  // failure.
  if (mapping || type.find('.') != std::string::npos || mapping.error().code() != Code::kNotFound ||
      kubeclient::is_discovery_failed(mapping.error())) {
    return mapping;
  }
  auto in_category = mapper.category_mappings(ctx, type);
  if (!in_category) return std::unexpected(std::move(in_category).error());
  // An empty category gives back the original not-found error, which names what the user typed.
  if (in_category->empty()) return mapping;
  if (in_category->size() == 1) return in_category->front();
  return fail(Code::kInvalidArgument, "the category " + gofmt::quote(type) +
                                          " holds several resource types (" +
                                          type_names(*in_category) + "): name one of them");
}

// The watch of one object: its display on the command's thread, the producer
// on a task of its own.
Result<void> watch_resource_tree(const Options& options, std::ostream& out, const Ctx& run,
                                 kubeclient::Client& kube,
                                 const kubeclient::RESTMapping& mapping, const Resource& root,
                                 printer::Printer& printer, log::Logger& logger) {
  const kube::Unstructured& object = root.unstructured;
  // The field selector narrows the watch to the root itself. Changes in its children raise no
  // event here; the producer finds those on its ticks.
  auto events = WatchEvents::start(kube, object.group_version_kind(),
                                   {.namespace_ = object.get_namespace(),
                                    .field_selector = "metadata.name=" + object.get_name()},
                                   std::chrono::seconds(2));
  if (!events) return wrap(std::move(events).error(), "cannot start watch");

  TreeModel model;
  // The producer's send callback holds a reference to the program, and the program works on the
  // model, so both have to outlive the producer's thread.
  term::Program program(model, {.output = &out,
                                .width = [&out] { return term::console_width(out); },
                                .height = [&out] { return term::console_height(out); },
                                .whole_last_view = true});
  Producer producer({
      .kube = &kube,
      .root = {.kind = object.get_kind(), .namespace_ = object.get_namespace(),
               .name = object.get_name(), .api_version = object.get_api_version()},
      .build_tree = [&](const Ctx& c, Resource r) {
        return get_resource_tree(c, kube, mapping, std::move(r), options, logger);
      },
      .printer = &printer,
      .logger = &logger,
      .send = [&program](term::Msg m) { program.send(std::move(m)); },
  });
  // The producer's calls end when the display does, so that a refresh stuck on
  // a server that stopped answering does not hold the command; and with the run.
  std::stop_source stop;
  // Passes a stop of the run on to the producer's own source, so that either the run or the end of
  // the display can end it. Declared after `stop`, it is unregistered before `stop` is destroyed.
  const std::stop_callback with_run(run.stop, [&stop] { stop.request_stop(); });
  // The thread uses locals of this function by reference, which holds only because it is joined
  // before the function returns.
  std::thread task(
      [&] { producer.run(Ctx{.deadline = run.deadline, .stop = stop.get_token()}, **events); });
  // Blocks this thread until the display ends, by a quit key or by a message from the producer.
  terminal::run_interactive_program(program, STDIN_FILENO);
  // The stop has to come before the join: after a quit key the producer is still waiting for
  // events and ticks, and the join would wait with it.
  stop.request_stop();
  task.join();
  return {};
}

}  // namespace

Result<ResourceAndName> get_resource_and_name(std::string_view resource, std::string_view name) {
  const Error invalid(Code::kInvalidArgument,
                      "invalid resource, must be provided in the "
                      "'TYPE[.VERSION][.GROUP][/NAME]' format");
  if (resource.empty()) return std::unexpected(invalid);
  const auto slash = resource.find('/');
  // Without a slash both arguments pass through as they are; an empty name later means all objects
  // of the type.
  if (slash == std::string_view::npos)
    return ResourceAndName{std::string(resource), std::string(name)};
  // This check comes before the one for a second name, so "a//" with the name "x" is reported as
  // invalid, not as named twice.
  if (resource.find('/', slash + 1) != std::string_view::npos) return std::unexpected(invalid);
  // The slash alone claims the place of the name: "mykind/" with the name "other" fails although
  // nothing follows the slash.
  if (!name.empty()) {
    return fail(Code::kInvalidArgument,
                "name provided twice, must be provided separately "
                "'TYPE[.VERSION][.GROUP] [NAME]' or in the 'TYPE[.VERSION][.GROUP][/NAME]' format");
  }
  // Either half may be empty here: "mykind/" gives an empty name and so a listing, and "/my-res"
  // an empty type.
  return ResourceAndName{std::string(resource.substr(0, slash)),
                         std::string(resource.substr(slash + 1))};
}

void apply_rate_defaults(kubeclient::RestConfig& rest) {
  // Only exactly 0 counts as unset. A negative rate, which stands for no limit, is kept.
  if (rest.qps == 0) rest.qps = kTraceQPS;
  if (rest.burst == 0) rest.burst = kTraceBurst;
}

Result<KubeSetup> setup_kube_client(const std::string& context,
                                    const kubeclient::ClientMaker& make_client,
                                    log::Logger& logger) {
  auto fs = fs::new_os_filesystem();
  auto config = kubeclient::load_client_config(*fs, kubeclient::default_loading_rules(),
                                               {.context = context});
  if (!config) return wrap(std::move(config).error(), "failed to get kubeconfig");
  // The budget has to be filled in before make_client is handed these settings.
  apply_rate_defaults(config->rest);
  logger.debug("Found kubeconfig");
  auto client = make_client(config->rest);
  if (!client) return wrap(std::move(client).error(), "cannot init kubeclient");
  return KubeSetup{.config = std::move(*config), .client = std::move(*client)};
}

Result<Resource> get_resource_tree(const Ctx& ctx, kubeclient::Client& kube,
                                   const kubeclient::RESTMapping& mapping, Resource root,
                                   const Options& options, log::Logger& logger) {
  std::unique_ptr<::velmora::internal::resource::TreeClient> client;
  // The choice rests on group and kind alone, so each version of a package type takes this branch.
  if (vpkg::is_package_type(mapping.gvk.group_kind())) {
    logger.debug("Requested resource is a Package");
    client = vpkg::new_client(
        kube, {vpkg::with_dependency_output(options.show_package_dependencies),
               vpkg::with_package_runtime_configs(options.show_package_runtime_configs),
               vpkg::with_revision_output(options.show_package_revisions)});
  } else {
    logger.debug("Requested resource is not a package, assumed to be an VR, VRC or MR");
    client = vrm::new_client(kube, {vrm::with_connection_secrets(options.show_connection_secrets),
                                    vrm::with_concurrency(options.concurrency)});
  }
  logger.debug("Built client");
  return client->get_resource_tree(ctx, std::move(root));
}

Result<void> run_trace(const Ctx& background, std::ostream& out, const Options& options,
                       const kubeclient::ClientMaker& make_client,
                       log::Logger& log) {
  auto logger = log.with_values({{"Resource", options.resource}, {"Name", options.name}});
  // Built before the kubeconfig is read, so that an output format it rejects fails without
  // contacting the cluster.
  auto printer = printer::new_printer(options.output);
  if (!printer) return wrap(std::move(printer).error(), "cannot init new printer");
  logger->debug("Built printer", {{"output", options.output}});

  auto kube = setup_kube_client(options.context, make_client, *logger);
  if (!kube) return std::unexpected(std::move(kube).error());
  auto target = get_resource_and_name(options.resource, options.name);
  if (!target) return wrap(std::move(target).error(), "invalid resource and name");

  auto mapping = map_type(background, kube->client->rest_mapper(), target->type);
  if (!mapping) return wrap(std::move(mapping).error(), "cannot get mapping for resource");

  ObjectReference root{.kind = mapping->gvk.kind, .name = target->name,
                       .api_version = mapping->gvk.api_version()};
  // For a cluster-scoped type the namespace stays empty, even when the options give one.
  if (mapping->namespaced) {
    root.namespace_ = options.namespace_.empty() ? kube->config.namespace_ : options.namespace_;
    logger->debug("Requested resource is namespaced", {{"namespace", root.namespace_}});
  }
  logger->debug("Getting resource tree", {{"rootRef", reference_json(root)}});

  ::velmora::internal::resource::Client wrapped(*kube->client);
  ResourceList list;
  if (!target->name.empty()) {
    logger->debug("Name provided, getting specific resource", {{"name", target->name}});
    Resource node = ::velmora::internal::resource::get_resource(background, wrapped, root);
    // A failed get reports its error inside the node. Copying it to the list before the node is
    // moved lets both branches share the check below.
    list.error = node.error;
    list.items.push_back(std::move(node));
  } else {
    logger->debug("No name provided, listing all resources of the kind");
    list = ::velmora::internal::resource::list_resources(background, wrapped, root);
  }
  if (list.error) {
    return wrap(std::move(*list.error),
                "cannot get requested resource: " +
                    kind_name_namespace(mapping->gvk.kind,
                                        target->name.empty() ? "<all>" : target->name,
                                        root.namespace_));
  }

  for (Resource& node : list.items) {
    const kube::Unstructured& o = node.unstructured;
    // Composed now because the node is moved into the call below, and the error message still
    // needs its names.
    const std::string what = kind_name_namespace(o.get_kind(), o.get_name(), o.get_namespace());
    auto tree = get_resource_tree(background, *kube->client, *mapping, std::move(node), options,
                                  *logger);
    if (!tree) {
      logger->debug("cannot get requested resource", {{"error", tree.error().text()}});
      return wrap(std::move(tree).error(), "cannot get resource tree: " + what);
    }
    // Spares turning a whole tree into JSON when nothing would log it.
    if (logger->enabled()) {
      logger->debug("Got resource tree", {{"root", ::velmora::internal::resource::to_json(*tree)}});
    }
    // The full tree takes the place of the bare root, which keeps the list's order and gives the
    // code below one list to read.
    node = std::move(*tree);
  }

  // The watch starts only after one tree was built in full, so a missing root fails as an ordinary
  // error and never opens the display.
  if (options.watch && !target->name.empty() && !list.items.empty()) {
    return watch_resource_tree(options, out, background, *kube->client, *mapping,
                               list.items.front(), **printer, *logger);
  }

  std::string text;
  io::StringWriter w(text);
  // front() is valid for a named target, since that branch above added exactly one item.
  auto printed = target->name.empty() ? (*printer)->print_list(w, list)
                                      : (*printer)->print(w, list.items.front());
  if (!printed) return wrap(std::move(printed).error(), "cannot print output");
  // A listing with watch set is printed once, followed by this message, and the run still
  // succeeds.
  if (options.watch && target->name.empty())
    text += "error: you may only watch a single resource at a time\n";
  out << text;
  // Flushed before the stream is tested, because a failed write may show only once the buffer is
  // emptied.
  out.flush();
  if (!out)
    return fail(Code::kUnavailable, "cannot print output: writing to standard output failed");
  return {};
}

}  // namespace velmora::internal::trace
