#pragma once

// gzip streams over zlib. The compressor writes a fixed header (no name, time 0,
// operating system "unknown"), so equal input at equal level gives equal bytes
// on every machine. The decompressor reads several members one after the other
// as one stream, as gzip readers do.

#include <memory>

#include "platform/errors/error.h"
#include "platform/io/io.h"

namespace velmora::tar {

inline constexpr int kBestSpeed = 1;
inline constexpr int kDefaultCompression = 6;

// A writer that compresses what it is given into `out` (borrowed) at `level`
// (1 to 9). close() writes the gzip trailer; it does not close `out`.
std::unique_ptr<io::Writer> new_gzip_writer(io::Writer& out, int level);

// A reader of the decompressed bytes of `in`, which it owns. The first member's
// header is read at once: a stream that is not gzip fails here with
// kInvalidArgument "gzip: invalid header". Later reads fail with kDataLoss on a
// damaged member ("gzip: invalid checksum", "gzip: corrupt data: ...") or a
// truncated one ("unexpected EOF").
Result<std::unique_ptr<io::Reader>> new_gzip_reader(std::unique_ptr<io::Reader> in);

// A reader of the gzip compression of `in` (owned) at `level`: the same bytes
// new_gzip_writer writes, produced as they are pulled.
std::unique_ptr<io::Reader> new_gzip_compressing_reader(std::unique_ptr<io::Reader> in, int level);

}  // namespace velmora::tar
