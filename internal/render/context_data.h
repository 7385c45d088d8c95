#pragma once

// The context data that a render seeds into a function pipeline: raw bytes
// per key from --context-files and --context-values, then parsed values.

#include <map>
#include <string>

#include "platform/errors/error.h"
#include "platform/fs/filesystem.h"
#include "platform/json/value.h"

namespace velmora::render {

// Context key to the bytes given for it.
using RawContextData = std::map<std::string, std::string>;
// Context key to its value (an object, list, text, number, boolean or null).
using ContextData = std::map<std::string, json::Value>;

// The bytes of every file of `files` (key to path) under its key, then every
// text of `values` (key to text) under its key: an inline value replaces a
// file's bytes of the same key. A file that cannot be read fails with
// "cannot read context value for key %q: <why>".
Result<RawContextData> build_context_data(const fs::FileSystem& fs,
                                          const std::map<std::string, std::string>& files,
                                          const std::map<std::string, std::string>& values);

// Each key's bytes read as a YAML document (JSON is YAML too): an empty value
// is null, a plain word a text, integers stay integers. A value that is not
// YAML fails with "cannot unmarshal context value for key %q: error converting
// YAML to JSON: yaml: ..."; with several such values, the first key in byte
// order is named.
Result<ContextData> parse_context_data(const RawContextData& data);

}  // namespace velmora::render
