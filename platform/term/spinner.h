#pragma once

// The spinner component: frames shown one after another at a fixed interval, in a style.
// A plain value; the model that holds it guards it.

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "platform/term/style.h"

namespace velmora::term {

struct Spinner {
  std::vector<std::string> frames;
  std::chrono::milliseconds interval{100};
  Style style;
  std::size_t frame = 0;

  // Moves to the next frame; after the last comes the first.
  void advance() {
    if (frames.empty()) return;
    frame = (frame + 1) % frames.size();
  }
  // The current frame in the style; "(error)" when the index is outside the frames.
  std::string view() const {
    if (frame >= frames.size()) return "(error)";
    return style.render(frames[frame]);
  }
};

}  // namespace velmora::term
