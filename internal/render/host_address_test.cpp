// The address by which the containers of a bridge network reach this host,
// from networks as a daemon lists them and this host's addresses as given.

#include "internal/render/host_address.h"

#include <gtest/gtest.h>

#include "platform/json/parse.h"

namespace velmora::render {
namespace {

// Runs host_address_on over a table of networks against one fixed list of host addresses, so the
// outcome does not depend on the machine or on a daemon. The cases follow the order of the search,
// from a listed gateway down to nothing found.
TEST(HostAddressOn, TheGatewayElseTheBridgeElseAnAddressInTheSubnet) {
  // Each bridge step has its own entry: docker0 is found through the options, br-7c16331b8bdc
  // through the network ID. vnet3 matches no bridge name in the table, so only the subnet search
  // can return it.
  const std::vector<InterfaceAddress> host = {{"lo", "127.0.0.1"},
                                              {"eth0", "192.0.2.2"},
                                              {"docker0", "172.17.0.1"},
                                              {"br-7c16331b8bdc", "10.213.7.1"},
                                              {"vnet3", "10.213.9.1"}};
  struct Case {
    const char* name;
    const char* network;
    std::string want;  // the address, or the error
  };
  const Case cases[] = {
      {"a listed gateway",
       R"({"Name": "bridge", "Id": "6f1e2d3c4b5a69788796a5b4", "Options":
           {"com.docker.network.bridge.name": "docker0"},
           "IPAM": {"Config": [{"Subnet": "172.17.0.0/16", "Gateway": "172.17.0.254"}]}})",
       "172.17.0.254"},
      {"no gateway: the bridge its options name",
       R"({"Name": "bridge", "Id": "6f1e2d3c4b5a69788796a5b4", "Options":
           {"com.docker.network.bridge.name": "docker0"},
           "IPAM": {"Config": [{"Subnet": "172.17.0.0/16"}]}})",
       "172.17.0.1"},
      {"an empty gateway is none",
       R"({"Name": "bridge", "Id": "6f1e2d3c4b5a69788796a5b4", "Options":
           {"com.docker.network.bridge.name": "docker0"},
           "IPAM": {"Config": [{"Subnet": "172.17.0.0/16", "Gateway": ""}]}})",
       "172.17.0.1"},
      {"no gateway: the daemon's bridge named after the ID",
       R"({"Name": "apps", "Id": "7c16331b8bdc41a5e7c2f0d9", "Options": {},
           "IPAM": {"Config": [{"Subnet": "10.213.7.0/24"}]}})",
       "10.213.7.1"},
      {"no gateway, no such bridge: an address in the subnet",
       R"({"Name": "apps", "Id": "0123456789abcdef01234567", "Options": {},
           "IPAM": {"Config": [{"Subnet": "10.213.8.0/24"}, {"Subnet": "10.213.9.0/24"}]}})",
       "10.213.9.1"},
      {"none",
       R"({"Name": "apps", "Id": "0123456789abcdef01234567", "Options": {},
           "IPAM": {"Config": [{"Subnet": "198.51.100.0/24"}, {"Subnet": "fd00:1::/64"}]}})",
       "cannot find the address by which containers on the Docker network \"apps\" reach this "
       "host: it lists no gateway, this host has no address on its bridge \"br-0123456789ab\", and "
       "none in its subnets 198.51.100.0/24, fd00:1::/64"},
      {"nothing listed", R"({"Name": "odd", "IPAM": {"Config": []}})",
       "cannot find the address by which containers on the Docker network \"odd\" reach this "
       "host: it lists no gateway, nor its bridge, and it lists no subnet"},
  };
  for (const Case& c : cases) {
    // Names the failing case in the output, as all of them share the assertions below.
    SCOPED_TRACE(c.name);
    auto network = json::parse(c.network);
    ASSERT_TRUE(network) << network.error().text();
    auto got = host_address_on(*network, host);
    // Address and error text share one expected string, so a case that fails where it should
    // succeed shows its message.
    EXPECT_EQ(got ? *got : got.error().text(), c.want);
    if (!got) {
      EXPECT_EQ(got.error().code(), Code::kNotFound);
    }
  }
}

// Reads the real interfaces, so it needs a machine whose loopback has 127.0.0.1.
TEST(InterfaceAddresses, ListLoopback) {
  bool loopback = false;
  for (const auto& a : interface_addresses()) loopback = loopback || a.address == "127.0.0.1";
  EXPECT_TRUE(loopback);
}

}  // namespace
}  // namespace velmora::render
