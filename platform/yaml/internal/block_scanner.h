#pragma once

// A scanner for the block-style documents that manifests are: block mappings
// and sequences, plain scalars, quoted scalars with their escapes and line
// folding, literal and folded block scalars, and flow collections of plain or
// quoted scalars (mappings with plain keys) on one line.
// It reads such a document as the full grammar reads it, with texts borrowed
// from the input where they appear unchanged, and gives up on anything else
// (anchors, tags, multi-line flow collections, tabs, directives,
// document markers, faults), leaving the document to the full grammar.

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/yaml/internal/event.h"

namespace velmora::yaml::internal {

// An event of the block scanner: what the readers read of an Event (event.h)
// for the documents it reads, a third of its size. It gives up on directives,
// tags and anchors, so none of its events carries them.
struct BlockEvent {
  Event::Kind kind = Event::kEnd;
  bool plain = false;  // a scalar in plain style, without a tag
  std::string_view value;
  static constexpr bool version = false;
  static constexpr std::string_view tag{}, anchor{};
};

class BlockScanner {
 public:
  // Scans all of `text`; false when it gives up. Borrows `text`.
  bool scan(std::string_view text);

  // The events of the scanned document, one per call, then kEnd.
  const BlockEvent& next() { return pos_ < events_.size() ? events_[pos_++] : end_; }
  bool failed() const { return false; }

  // Drops the events and texts of the last scan, and gives back buffers
  // beyond kKeptBytes; smaller ones stay for the next scan.
  void release_large_buffers();
  static constexpr std::size_t kKeptBytes = std::size_t{4} << 20;

 private:
  struct Line {
    std::size_t begin = 0, end = 0;  // the line's bytes, without its line break
    int indent = 0;                  // leading blanks
    bool blank = false;              // blanks only
    bool comment = false;            // a comment after its blanks
  };
  bool block_node(std::size_t& li, int indent);
  bool mapping(std::size_t& li, int indent, std::size_t first_pos);
  bool sequence(std::size_t& li, int indent, bool indentless);
  bool entry_value(std::size_t& li, int indent, std::size_t pos, bool in_sequence);
  bool inline_value(std::size_t& li, int indent, std::size_t pos, bool in_sequence);
  bool continuation(std::size_t& li, int indent, std::string_view& v);
  bool block_scalar(std::size_t& li, int indent, std::size_t pos);
  bool flow(std::size_t li, std::size_t pos);
  bool flow_scalar(std::size_t& li, std::size_t& pos, char close);
  bool quoted(std::size_t& li, std::size_t& pos, std::string_view& out,
              std::optional<int> indent = std::nullopt);
  bool plain_start(std::size_t pos, std::size_t end) const;
  bool line_ends(std::size_t li, std::size_t pos) const;
  bool nothing_deeper(std::size_t li, int indent) const;
  std::size_t next_content(std::size_t li) const;
  void scalar(std::string_view v, bool plain);
  void push(Event::Kind k);

  std::string_view text_;
  std::vector<Line> lines_;
  std::vector<BlockEvent> events_;
  std::deque<std::string> owned_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  BlockEvent end_;
};

}  // namespace velmora::yaml::internal
