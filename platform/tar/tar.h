#pragma once

// Tar archives as streams. The writer writes each header exactly as Go's
// archive/tar writes it when no format is asked for: ustar when the header fits
// ustar, else a PAX extended entry (texts that are not ASCII or too long,
// numbers too large for octal) before the fixed fields; so fixed fields give
// byte-identical archives. The reader reads ustar, v7, GNU long names and PAX
// records. Neither holds an entry's content in memory.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"
#include "platform/io/io.h"

namespace velmora::tar {

inline constexpr char kTypeRegular = '0';
inline constexpr char kTypeHardLink = '1';
inline constexpr char kTypeSymlink = '2';
inline constexpr char kTypeDirectory = '5';

// One entry's header. The defaults are the fixed fields of reproducible
// archives: ids 0, empty owner and group names, modification time 0.
struct Header {
  std::string name;
  std::int64_t mode = 0644;
  std::int64_t uid = 0;
  std::int64_t gid = 0;
  std::int64_t size = 0;
  std::int64_t mtime = 0;  // seconds since 1970-01-01T00:00:00Z
  char type = kTypeRegular;
  std::string linkname;
  std::string uname;
  std::string gname;
  std::int64_t devmajor = 0;
  std::int64_t devminor = 0;

  friend bool operator==(const Header&, const Header&) = default;
};

inline constexpr std::size_t kBlockSize = 512;

// The ustar header block of `h`: a name longer than 100 bytes is split into the
// prefix field at a '/'. Fails with kInvalidArgument for what ustar cannot hold
// (a name that cannot be split, a link name over 100 bytes, owner names over 32,
// a negative or too large number).
Result<std::array<char, kBlockSize>> ustar_header(const Header& h);

// Writes an archive into `out` (borrowed). Each entry: write_header, then
// exactly `size` bytes through write(). A header neither ustar nor PAX can hold
// (a negative number, a mode or device number too large) fails with
// kInvalidArgument. close() ends the archive with two zero
// blocks (it does not close `out`). Writing more or fewer bytes than an entry's
// size fails with kInvalidArgument.
class Writer {
 public:
  explicit Writer(io::Writer& out) : out_(out) {}
  Result<void> write_header(const Header& h);
  Result<void> write(std::string_view data);
  // Copies an entry's content from `content` to its end.
  Result<void> write_from(io::Reader& content);
  Result<void> close();

 private:
  Result<void> finish_entry();

  io::Writer& out_;
  std::uint64_t left_ = 0;
  std::uint64_t pad_ = 0;
  bool closed_ = false;
};

// Reads an archive from `in` (borrowed). next() moves to the next entry and
// returns its header, or nullopt at the end of the archive (two zero blocks, or
// the stream's end at a block boundary); the entry's content is then read
// through this reader. Corrupt headers fail with kInvalidArgument, a stream
// that ends inside an entry with kDataLoss ("unexpected EOF").
class Reader final : public io::Reader {
 public:
  explicit Reader(io::Reader& in) : in_(in) {}
  Result<std::optional<Header>> next();
  Result<std::size_t> read(std::span<char> buf) override;

 private:
  Result<std::string> read_special(std::int64_t size);

  io::Reader& in_;
  std::uint64_t left_ = 0;
  std::uint64_t pad_ = 0;
  bool ended_ = false;
};

// One regular file of an archive: its name as the header writes it, and its
// content.
struct File {
  std::string name;
  std::string content;

  friend bool operator==(const File&, const File&) = default;
};

// Whether an entry of type `type` is a regular file: '0', the old archives'
// '\0', or '7' (contiguous).
bool is_regular(char type);

// The regular files of the archive `in` (borrowed), in archive order, each
// read whole. Directories, links and other entries are passed over. A file
// larger than `max_file_size` fails with kFailedPrecondition ("tar: <name> is
// larger than N bytes") before any of it is read; a corrupt archive fails as
// Reader does.
Result<std::vector<File>> read_files(io::Reader& in, std::uint64_t max_file_size);

}  // namespace velmora::tar
