#pragma once

// The address of this host by which the containers of a Docker bridge network
// reach it: where a server of the tool's own that such containers call (the
// context function) listens, so that it listens on no other interface.

#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/ctx.h"
#include "platform/docker/client.h"
#include "platform/errors/error.h"
#include "platform/json/value.h"

namespace velmora::render {

// An IPv4 address of one of this host's network interfaces.
struct InterfaceAddress {
  std::string interface;
  std::string address;  // dotted decimal
};

// This host's IPv4 interface addresses, in the kernel's order.
std::vector<InterfaceAddress> interface_addresses();

// Of the bridge network `network` (a network as the daemon lists it, with its
// "Id", "Options" and "IPAM"): the first gateway its IPAM configuration
// lists; else, as a daemon may list none, the address among `host` of the
// network's bridge interface (the one its options name, else the daemon's
// "br-" and the first 12 characters of the network's ID); else an address
// among `host` inside one of the network's IPv4 subnets. Fails kNotFound
// "cannot find the address by which containers on the Docker network %q reach
// this host: ..." saying what was looked at.
Result<std::string> host_address_on(const json::Value& network,
                                    const std::vector<InterfaceAddress>& host);

// host_address_on for the network named `name` of `client`'s daemon and this
// host's addresses. Fails "cannot inspect Docker network %q" when the daemon
// does not answer, and kNotFound when it has no such network.
Result<std::string> host_address_on_network(const Ctx& ctx, docker::Client& client,
                                            std::string_view name);

}  // namespace velmora::render
