#pragma once

// The CRDs of a parsed package laid out as files in memory.

#include <memory>

#include "pkg/vpkg/parser/parser.h"
#include "platform/errors/error.h"
#include "platform/fs/filesystem.h"

namespace velmora::internal::vpkg {

// An in-memory filesystem holding one file "<plural>.<group>.yaml" (mode
// 0644, at its root) per CustomResourceDefinition of apiextensions.k8s.io v1
// or v1beta1 among the package's objects, in YAML by JSON field names; a later
// CRD of the same plural and group replaces an earlier one. Other objects are
// skipped. The filesystem belongs to the caller.
Result<std::unique_ptr<fs::FileSystem>> crd_filesystem(const ::velmora::vpkg::parser::Package& pkg);

}  // namespace velmora::internal::vpkg
