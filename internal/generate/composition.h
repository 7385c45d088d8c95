#pragma once

// `composition generate`: a starting Composition for a VRD of the project,
// one pipeline step that runs function-greenlight, whose package becomes a
// project dependency when it is not one yet.

#include <string>
#include <vector>

#include "apis/apiextensions/v1/composition.h"
#include "internal/project/session/session.h"
#include "internal/terminal/spinner_printer.h"
#include "pkg/vpkg/names.h"
#include "platform/errors/error.h"
#include "platform/fs/filesystem.h"

namespace velmora::internal::generate {

// The readiness function's package on the default package registry.
inline const std::string kGreenlightPackage =
    std::string(::velmora::vpkg::kDefaultRegistry) + "/velmora-contrib/function-greenlight";
// The step that runs it; also the name of its Function object.
inline constexpr std::string_view kGreenlightStep = "velmora-contrib-function-greenlight";

struct CompositionRequest {
  std::string vrd;     // the VRD file, relative to the project directory
  std::string name;    // name prefix; empty for none
  std::string plural;  // overrides the VRD's plural when not empty
  std::string path;    // output file inside the APIs directory; empty for the default
};

// A Composition made for a VRD, with the plural it was named after.
struct NewComposition {
  apis::apiextensions::v1::Composition composition;
  std::string plural;
};

// Reads the VRD at `request.vrd` in `project_fs` and builds its Composition.
// Fails with "failed to load VRD" around "failed to read VRD file <path>",
// "failed to unmarshal VRD", "VRD spec.group is required", "VRD
// spec.names.kind is required" or "no served and referenceable version found
// in VRD".
Result<NewComposition> new_composition(const fs::FileSystem& project_fs,
                                       const CompositionRequest& request);

// The output path inside the APIs directory: `request.path`, else
// "<plural>/composition.yaml" or, with a name, "<plural>/composition-<name>.yaml"
// (the plural in lower case, the name as given). The plural and
// "composition-<name>" name files, so each, in lower case, must be a DNS
// subdomain (internal/filesystem's object_file_path).
Result<std::string> composition_output_path(const CompositionRequest& request,
                                            const std::string& plural);

// The whole command. The VRD, the Composition and the output path are all
// checked before anything is written: an existing output file is refused
// ("file %q already exists, use --path to specify a different output path or
// delete the existing file") and never overwritten, also when another run
// writes it meanwhile, and a path whose symbolic links lead out of the APIs
// directory or the project is refused ("refusing to write %q: ..."). Then, as
// two progress steps, the dependency on kGreenlightPackage is ensured (only
// the package text is compared) and the Composition is written, 0644 in
// directories 0755 (internal/filesystem's write_new_output); directories it
// made go again when the write fails.
// The dependency is added by the session's dependency manager under the
// context of the session's run.
Result<void> generate_composition(project::session::Session& session,
                                  const CompositionRequest& request,
                                  terminal::SpinnerPrinter& printer);

}  // namespace velmora::internal::generate
