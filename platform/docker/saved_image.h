#pragma once

// An image of the daemon read through the image model: the daemon's archive of
// it is streamed to a file, which the image then reads (again for each blob).

#include <string>
#include <string_view>

#include "platform/docker/client.h"
#include "platform/oci/image.h"

namespace velmora::docker {

// Saves `ref` into the file `path` (written beside it and renamed when whole)
// and returns the image it holds. The file must stay until the image is
// dropped. Fails as image_save does, or as the archive reader does.
Result<oci::ImagePtr> saved_image(const Ctx& ctx, Client& client, std::string_view ref,
                                  const std::string& path);

}  // namespace velmora::docker
