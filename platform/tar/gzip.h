#pragma once

// gzip streams over zlib. The compressor writes a fixed header (no name, time 0,
// operating system "unknown"), so equal input at equal level gives equal bytes
// on every machine. The decompressor reads several members one after the other
// as one stream, as gzip readers do.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/error.h"
#include "platform/io/io.h"

namespace velmora::tar {

inline constexpr int kBestSpeed = 1;
inline constexpr int kDefaultCompression = 6;

// A writer that compresses what it is given into `out` (borrowed) at `level`
// (1 to 9). close() writes the gzip trailer; it does not close `out`. A
// non-empty `extra` goes into the header as its extra field (FEXTRA of RFC
// 1952, a list of subfields: two id bytes, a little-endian length, the data);
// one longer than kMaxGzipExtra fails the first write with kInvalidArgument.
inline constexpr std::size_t kMaxGzipExtra = 65535;
std::unique_ptr<io::Writer> new_gzip_writer(io::Writer& out, int level, std::string extra = {});

// The same gzip member, but its CRC-32 is left to the caller, who may compute
// it elsewhere (on another thread, beside the compression) with crc32():
// close(crc) ends the member with it. Given the CRC-32 of exactly the bytes
// written, the bytes are those new_gzip_writer writes.
class CrcLeftWriter {
 public:
  virtual ~CrcLeftWriter() = default;
  virtual Result<void> write(std::string_view data) = 0;
  virtual Result<void> close(std::uint32_t crc) = 0;
};
std::unique_ptr<CrcLeftWriter> new_gzip_writer_crc_left(io::Writer& out, int level);

// The CRC-32 of gzip trailers: `crc` (0 to start) carried on over `data`.
std::uint32_t crc32(std::uint32_t crc, std::string_view data);

// A reader of the decompressed bytes of `in`, which it owns. The first member's
// header is read at once: a stream that is not gzip fails here with
// kInvalidArgument "gzip: invalid header". Later reads fail with kDataLoss on a
// damaged member ("gzip: invalid checksum", "gzip: corrupt data: ...") or a
// truncated one ("unexpected EOF").
Result<std::unique_ptr<io::Reader>> new_gzip_reader(std::unique_ptr<io::Reader> in);

// new_gzip_reader's reader, with the extra field of the first member's header
// (empty when it has none), read with the header.
struct GzipStream {
  std::unique_ptr<io::Reader> reader;
  std::string extra;
};
Result<GzipStream> new_gzip_reader_with_extra(std::unique_ptr<io::Reader> in);

// The data of the subfield `id` (two bytes) of an extra field; none when the
// field holds no such subfield or does not parse as subfields.
std::optional<std::string_view> gzip_extra_subfield(std::string_view extra, std::string_view id);
// A subfield for an extra field: `id` (two bytes), the length, `data` (at
// most kMaxGzipExtra - 4 bytes).
std::string gzip_extra_subfield_bytes(std::string_view id, std::string_view data);

// A reader of the gzip compression of `in` (owned) at `level`: the same bytes
// new_gzip_writer writes, produced as they are pulled.
std::unique_ptr<io::Reader> new_gzip_compressing_reader(std::unique_ptr<io::Reader> in, int level);

}  // namespace velmora::tar
