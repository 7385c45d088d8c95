#pragma once

// A column writer with the layout of Go's text/tabwriter (flags 0): text is
// cut into cells ended by a tab ('\t', or '\v' for a soft cell) and lines
// ended by '\n' ('\f' also flushes). Consecutive lines that have a cell in the
// same column form a block, and every cell of a block is padded to the block's
// widest cell plus `padding`, but never below `min_width`. The last cell of a
// line is never padded on its own account. Widths count UTF-8 characters (an
// invalid byte counts as one); text between two 0xff bytes is passed through
// whole, tabs and line breaks included, and counts without the two 0xff bytes.
//
// Text is held until flush(), or until a line of one cell ends (that line
// cannot shape the lines after it). Used by one thread at a time.

#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"
#include "platform/io/io.h"

namespace velmora::tabwriter {

struct Options {
  int min_width = 0;  // of a cell, padding included
  int tab_width = 8;  // the width of a '\t' when pad_char is '\t'
  int padding = 1;    // added to a cell's width before the column width is taken
  // ' ' pads with blanks; '\t' pads with tabs, as many as reach the column at
  // multiples of tab_width.
  char pad_char = ' ';
};

class Writer final : public io::Writer {
 public:
  // Borrows `out`, which must outlive the writer. Negative numbers count as 0.
  Writer(io::Writer& out, Options options);

  // Buffers `text`; writes to `out` only when a line of one cell completes the
  // buffered lines. A failure of `out` is returned and the buffer is dropped.
  Result<void> write(std::string_view text) override;
  // Lays out and writes everything buffered, an unterminated last cell
  // included. A failure of `out` is returned; the buffer is dropped either way.
  Result<void> flush();
  Result<void> close() override { return flush(); }

 private:
  struct Cell {
    int size = 0;   // bytes
    int width = 0;  // characters
    bool htab = false;  // ended by '\t' rather than '\v'
  };

  void reset();
  void append(std::string_view text);
  void update_width();
  void end_escape();
  int terminate_cell(bool htab);
  Result<void> flush_buffered();
  std::size_t format(std::string& out, std::size_t pos, std::size_t line0, std::size_t line1);
  std::size_t write_lines(std::string& out, std::size_t pos, std::size_t line0, std::size_t line1);
  void write_padding(std::string& out, int text_width, int cell_width) const;

  io::Writer& out_;
  Options options_;
  std::string buf_;      // the text of the cells, without tabs and line breaks
  std::size_t pos_ = 0;  // how far into buf_ the current cell's width is counted
  Cell cell_;            // the cell being written
  bool escaped_ = false;  // inside a 0xff ... 0xff section
  std::vector<std::vector<Cell>> lines_;
  std::vector<int> widths_;  // of the columns being laid out
};

}  // namespace velmora::tabwriter
