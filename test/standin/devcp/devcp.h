#pragma once
// The stand-in images and chart of a local development control plane, for
// tests against a Docker daemon: a node image running the stand-in API server
// (velmora-standin-node), a read-only "registry" image that serves its
// directory over TLS with the certificate it is given (OpenSSL's server, files
// by path), and the product chart with the ImageConfig definition.
#include <map>
#include <memory>
#include <string>

#include "platform/ctx/ctx.h"
#include "platform/docker/client.h"
#include "platform/errors/error.h"
#include "test/peers/chartrepo.h"
#include "test/peers/dockerd.h"

namespace velmora::test::standin {

inline constexpr const char* kDevNodeImage = "images.velmora.test/node:1";
inline constexpr const char* kDevRegistryImage = "images.velmora.test/registry:1";

// Imports both images into the daemon of `client`; nothing is pulled.
Result<void> import_dev_control_plane_images(const Ctx& ctx, docker::Client& client);

// The product chart at version 1.0.0: a Deployment that shows the values it
// was installed with, and the ImageConfig definition.
const std::map<std::string, std::string>& product_chart();

// The chart repository's index for that chart, whose archive is served as
// "velmora-1.0.0.tgz" beside it.
std::string product_chart_index();

// A Docker daemon holding both images, its environment exported to this
// process, and a chart repository serving the product chart under /stable.
struct DevControlPlanePeers {
  std::unique_ptr<peers::Dockerd> dockerd;
  std::unique_ptr<peers::ChartRepo> charts;
  static Result<DevControlPlanePeers> start();
};

}  // namespace velmora::test::standin
