/*
 * Returns the version text that the build sets in VELMORA_VERSION.
 */
#include "internal/version/version.h"

namespace velmora::version {

std::string_view version() { return VELMORA_VERSION; }

}  // namespace velmora::version
