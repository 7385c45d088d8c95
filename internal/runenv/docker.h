#pragma once

// A Docker client whose containers and networks belong to a run: each carries
// the run's label, goes on the run's clean-up list the moment its create
// request is sent (before the daemon has answered), and comes off it when the
// caller removes it. A create may outlast the caller's context by a second,
// so that a daemon that answers still tells the ID to remove, while one that
// never answers holds the run no longer; the clean-up then removes by ID, and
// by name and the run's label for whatever the daemon made without the answer
// reaching the tool.

#include <memory>

#include "internal/runenv/owner.h"
#include "platform/docker/client.h"

namespace velmora::runenv {

// `inner`, with what it creates tracked by `owner`; both must outlive the
// result. With `guarded` (a client of the daemon the Docker environment names,
// which the guard reaches too), the first create makes the owner's guard
// cover the run's labelled containers and networks (Owner::guard_docker).
std::unique_ptr<docker::Client> track_run(Owner& owner, docker::Client& inner,
                                          bool guarded = false);

// Removes every container and network labelled with the run `run_id`
// (containers first, by force). Each removal is tried; the first failure (of a
// listing or a removal; one gone already is none) is returned.
Result<void> remove_run(const Ctx& ctx, docker::Client& client, const std::string& run_id);

}  // namespace velmora::runenv
