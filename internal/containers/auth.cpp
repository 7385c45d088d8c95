/*
 * Turns an image reference into the encoded credentials that a pull request carries. The reference
 * yields the registry host, the Docker configuration is loaded and asked for that host, and the
 * answer is packed with the same host as its server address. This code keeps nothing between
 * calls, so each call parses the reference and loads the configuration again.
 */
#include "internal/containers/auth.h"

#include "platform/docker/client.h"
#include "platform/gofmt/quote.h"
#include "platform/oci/reference.h"
#include "platform/oci/remote/remote.h"
#include "platform/proc/proc.h"

namespace velmora::internal::containers {

Result<std::string> resolve_registry_from_image(std::string_view image) {
  // Strict parsing fills in no default registry or tag: "alpine" fails here, while
  // "registry.example/alpine:3" gives "registry.example".
  auto ref = oci::Reference::parse(image, {.strict = true});
  if (!ref)
    return wrap(std::move(ref).error(), "cannot parse image reference " + gofmt::quote(image));
  return ref->registry;
}

Result<std::string> default_registry_auth(const Ctx& ctx, proc::Runner& helpers,
                                          std::string_view image) {
  auto registry = resolve_registry_from_image(image);
  if (!registry)
    return wrap(std::move(registry).error(),
                "cannot resolve registry for image " + gofmt::quote(image));
  auto config = oci::remote::load_docker_config({.runner = &helpers});
  if (!config) return wrap(std::move(config).error(), "cannot load Docker registry auth config");
  // The lookup uses the bare host, so repository and tag play no part in it.
  auto credential = config->credential(ctx, *registry);
  if (!credential)
    return wrap(std::move(credential).error(),
                "cannot get auth config for registry " + gofmt::quote(*registry));
  // Texts always encode as JSON, so the marshalling step cannot fail here.
  return docker::encode_auth_config({.username = credential->username,
                                     .password = credential->password,
                                     .server_address = *registry,
                                     .identity_token = credential->identity_token,
                                     .registry_token = credential->registry_token});
}

}  // namespace velmora::internal::containers
