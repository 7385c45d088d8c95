#pragma once

// Where the tool keeps fetched packages unless told otherwise.

#include <string>

namespace velmora::internal::dependency {

// The user's cache directory ($XDG_CACHE_HOME when it is an absolute path,
// else $HOME/.cache), or the temporary directory ($TMPDIR, else /tmp) when
// there is none, joined with "velmora" and "vpkg".
std::string default_cache_dir();

// Where pushes keep the record of which registry repositories hold which
// blobs: the user's cache directory joined with "velmora" and "blobs"; empty
// when there is no such directory (then no record is kept).
std::string default_blob_record_dir();

}  // namespace velmora::internal::dependency
