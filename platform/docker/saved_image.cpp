/*
 * Streams the daemon's archive of an image to a file and opens that file as an image, wrapping any
 * step's error with the reference.
 */
#include "platform/docker/saved_image.h"

#include "platform/oci/tarball/tarball.h"

namespace velmora::docker {

Result<oci::ImagePtr> saved_image(const Ctx& ctx, Client& client, std::string_view ref,
                                  const std::string& path) {
  const std::string what = "reading image " + std::string(ref) + " from the Docker daemon";
  auto file = io::create_output_file(path, 0600);
  if (!file) return wrap(std::move(file).error(), what);
  auto saved = client.image_save(ctx, {std::string(ref)}, **file);
  if (!saved) return wrap(std::move(saved).error(), what);
  // The archive has to be complete on disk before the reader opens the path, so a failed close
  // fails the call.
  auto closed = (*file)->close();
  if (!closed) return wrap(std::move(closed).error(), what);
  auto image = oci::tarball::image(io::file_opener(path));
  if (!image) return wrap(std::move(image).error(), what);
  return image;
}

}  // namespace velmora::docker
