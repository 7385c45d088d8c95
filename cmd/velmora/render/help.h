#pragma once

// Long-help sections both render commands show: the runtime annotations,
// then the Docker client's environment and project support.

namespace velmora::cmd::render {

extern const char* const kRuntimesHelp;
extern const char* const kDockerAndProjectHelp;

}  // namespace velmora::cmd::render
