/*
 * Finds the address by which containers on a Docker network reach this host. The network's JSON is
 * searched for a gateway, then for its bridge interface, then for a subnet that holds one of the
 * host's addresses, and the first hit is returned. The search takes the host's addresses as an
 * argument, so it runs without a daemon; the by-name entry point supplies both the network and the
 * real interfaces.
 */
#include "internal/render/host_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstdint>
#include <optional>

#include "platform/gofmt/quote.h"

namespace velmora::render {
namespace {

using gofmt::quote;

// The network-order IPv4 address of a dotted text, or none.
std::optional<std::uint32_t> ipv4(const std::string& text) {
  // The result is in host byte order, so that the mask in in_subnet can be applied as a plain
  // number. Text that is not dotted IPv4, an IPv6 address included, gives none.
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

// Whether `address` lies in the IPv4 subnet "a.b.c.d/n".
bool in_subnet(const std::string& address, const std::string& subnet) {
  const auto slash = subnet.find('/');
  if (slash == std::string::npos) return false;
  const auto base = ipv4(subnet.substr(0, slash));
  const auto host = ipv4(address);
  // std::stoi throws on text with no number or one out of range; both count as no match.
  int bits = -1;
  try {
    bits = std::stoi(subnet.substr(slash + 1));
  } catch (...) {
    return false;
  }
  if (!base || !host || bits < 0 || bits > 32) return false;
  // For /24 the shift is 8 and the mask 0xFFFFFF00. A /0 is handled apart because shifting a
  // 32-bit value by 32 is undefined.
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (*base & mask) == (*host & mask);
}

// Null or a non-object gives null, so lookups can be nested without checking each level.
const json::Value* member(const json::Value* v, std::string_view key) {
  return v && v->is_object() ? v->as_object().find(key) : nullptr;
}

// A missing member, a JSON null and an empty string all come out as empty text, which callers
// treat as not set.
std::string text_of(const json::Value* v) {
  return v && v->is_string() ? v->as_string() : std::string();
}

}  // namespace

std::vector<InterfaceAddress> interface_addresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* all = nullptr;
  // A failed listing looks like a host without addresses.
  if (::getifaddrs(&all) != 0) return out;
  for (const ifaddrs* i = all; i; i = i->ifa_next) {
    // getifaddrs may list an interface with a null address, so that is tested before the family is
    // read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (!::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) continue;
    out.push_back({.interface = i->ifa_name, .address = text});
  }
  ::freeifaddrs(all);
  return out;
}

Result<std::string> host_address_on(const json::Value& network,
                                    const std::vector<InterfaceAddress>& host) {
  const std::string name = text_of(member(&network, "Name"));
  std::vector<std::string> subnets;
  if (const json::Value* config = member(member(&network, "IPAM"), "Config");
      config && config->is_array()) {
    for (const json::Value& c : config->as_array()) {
      // A gateway in a later entry still beats the bridge and the subnets, since those are tried
      // only after this loop. It is returned as listed, without being looked up in `host`.
      if (std::string gateway = text_of(member(&c, "Gateway")); !gateway.empty()) return gateway;
      if (std::string subnet = text_of(member(&c, "Subnet")); !subnet.empty()) {
        subnets.push_back(std::move(subnet));
      }
    }
  }
  // The daemon's end of a bridge network is the bridge interface on this host.
  std::string bridge =
      text_of(member(member(&network, "Options"), "com.docker.network.bridge.name"));
  if (bridge.empty()) {
    const std::string id = text_of(member(&network, "Id"));
    // An ID shorter than 12 characters names no bridge, and the search goes on to the subnets.
    if (id.size() >= 12) bridge = "br-" + id.substr(0, 12);
  }
  for (const InterfaceAddress& a : host) {
    if (!bridge.empty() && a.interface == bridge) return a.address;
  }
  // Subnet order decides before interface order: an address in the first subnet wins even if
  // `host` lists a match for the second one earlier.
  for (const std::string& subnet : subnets) {
    for (const InterfaceAddress& a : host) {
      if (in_subnet(a.address, subnet)) return a.address;
    }
  }
  // Builds the reason from what was tried, so the text must stay in step with the searches above.
  std::string why = "it lists no gateway";
  why += bridge.empty() ? ", nor its bridge"
                        : ", this host has no address on its bridge " + quote(bridge);
  if (subnets.empty()) {
    why += ", and it lists no subnet";
  } else {
    why += ", and none in its subnet";
    if (subnets.size() > 1) why += "s";
    for (std::size_t i = 0; i < subnets.size(); ++i) why += (i ? ", " : " ") + subnets[i];
  }
  return fail(Code::kNotFound,
              "cannot find the address by which containers on the Docker network " + quote(name) +
                  " reach this host: " + why);
}

Result<std::string> host_address_on_network(const Ctx& ctx, docker::Client& client,
                                            std::string_view name) {
  auto networks = client.network_list(ctx, {{"name", {std::string(name)}}});
  if (!networks) {
    return wrap(std::move(networks).error(), "cannot inspect Docker network " + quote(name));
  }
  // The name filter matches parts of names too.
  for (const auto& n : *networks) {
    // Only an exact name is accepted, and the interfaces are read only once it is found.
    if (n.name == name && n.raw.is_object()) return host_address_on(n.raw, interface_addresses());
  }
  return fail(Code::kNotFound, "cannot find the Docker network " + quote(name));
}

}  // namespace velmora::render
