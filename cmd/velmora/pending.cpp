/*
 * Running a PendingCmd fails with kUnimplemented, quoting the selected command's full path.
 */
#include "cmd/velmora/pending.h"

namespace velmora::cmd {

Result<void> PendingCmd::run(cli::Context& ctx) {
  return fail(Code::kUnimplemented,
              "\"" + ctx.selected().full_path() + "\" is not available in this build yet");
}

}  // namespace velmora::cmd
