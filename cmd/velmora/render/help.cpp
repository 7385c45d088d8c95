/*
 * Holds two Markdown sections of long help, on function runtimes and on the Docker client and
 * projects, as constant strings that a command joins into its own help text. Both end in a blank
 * line, so the next section can be appended without a separator.
 */
#include "cmd/velmora/render/help.h"

namespace velmora::cmd::render {

// The compiler joins the adjacent raw literals with nothing in between, so a row cut in two is
// still printed as one line. Keep the space before each cut and add no line break there, since a
// Markdown table row has to stay on one line.
const char* const kRuntimesHelp = R"(## Function runtimes

Annotations on a Function choose and tune how it runs:

| Annotation | Purpose |
|---|---|
| `render.velmora.io/runtime` | `Docker` (default), `Development` (a function you run )"
                                  R"(yourself) or `InProcess` |
| `render.velmora.io/runtime-development-target` | the address of a Development )"
                                  R"(function (default `localhost:9443`) |
| `render.velmora.io/runtime-docker-image` | the image to run instead of the Function's package |
| `render.velmora.io/runtime-docker-name` | a container name: an existing container of )"
                                  R"(that name is reused |
| `render.velmora.io/runtime-docker-env` | comma-separated `KEY=VALUE` environment of )"
                                  R"(the container |
| `render.velmora.io/runtime-docker-publish-address` | the host address the container's )"
                                  R"(port is published on (default `127.0.0.1`) |
| `render.velmora.io/runtime-docker-target` | the address to reach the published port )"
                                  R"(at, for a remote Docker daemon |
| `render.velmora.io/runtime-docker-network` | a Docker network to run the container on |
| `render.velmora.io/runtime-docker-cleanup` | `Remove` (default), `Stop` or `Orphan` )"
                                  R"(once the render ends |
| `render.velmora.io/runtime-docker-pull-policy` | `IfNotPresent` (default), `Always` or `Never` |

)";

// The trailing blank line separates this text from the examples heading that op::Cmd::help
// appends.
const char* const kDockerAndProjectHelp =
    R"(The Docker client reads `DOCKER_HOST`, `DOCKER_API_VERSION`, `DOCKER_CERT_PATH`
and `DOCKER_TLS_VERIFY`; see the Docker CLI's reference of environment
variables.

## Projects

Inside a directory holding a `velmora-project.yaml` the functions argument may
be left out; `--project-file` names another project file.

)";

}  // namespace velmora::cmd::render
