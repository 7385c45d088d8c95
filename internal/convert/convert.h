#pragma once

// Rewrites of older definitions into their current form, and the input
// reader the conversion commands share.

#include <optional>
#include <string>

#include "platform/errors/error.h"
#include "platform/fs/filesystem.h"
#include "platform/io/io.h"
#include "platform/json/value.h"

namespace velmora::internal::convert {

// An input or output path as the command line gives paths ("~/" expanded,
// relative paths made absolute), except that "-" (standard input) is kept.
std::string input_path(const std::string& path);

// The whole of `standard_input` when `path` is exactly "-", else the whole
// file at `path` in `fs`; failures are wrapped as "Unable to read inputFile".
Result<std::string> read_input(const fs::FileSystem& fs, const std::string& path,
                               io::Reader& standard_input);
// The same, reading the process's standard input.
Result<std::string> read_input(const fs::FileSystem& fs, const std::string& path);

// The first document of `data` as a generic object: empty input gives an
// empty object; a document with content but without kind fails.
Result<json::Value> decode_object(const std::string& data);

// A Pipeline Composition whose native environment (defaultData,
// environmentConfigs, policy.resolution) moves into the input of a new first
// pipeline step "environment-configs" that runs `function_ref` (or
// "function-envelope" when empty); spec.environment is dropped whole. Nothing
// (and no error) when the environment holds none of the three. Fails for
// objects that are not Compositions of apiextensions.velmora.io and for
// Compositions not in Pipeline mode.
Result<std::optional<json::Value>> convert_to_function_envelope(const json::Value* composition,
                                                                const std::string& function_ref);

}  // namespace velmora::internal::convert
