#pragma once

// The unpacking behind copy_from_container, apart from the daemon so that its
// rules can be checked on archives made in memory.

#include <cstdint>
#include <string_view>

#include "platform/errors/error.h"
#include "platform/fs/filesystem.h"
#include "platform/io/io.h"

namespace velmora::internal::containers {

// The largest file copied out of a container: 1 GiB.
inline constexpr std::int64_t kMaxCopiedFileSize = std::int64_t{1} << 30;

// Unpacks the tar stream `archive` of the container path `source` into `fs`
// with the rules of copy_from_container; a read or format failure of the
// stream is "failed while reading tarball".
Result<void> extract_archive(io::Reader& archive, std::string_view source, fs::FileSystem& fs);

}  // namespace velmora::internal::containers
