#pragma once

// Writing the generic value model as YAML, byte for byte as Go's
// sigs.k8s.io/yaml JSONToYAML writes the JSON encoding of the same value
// (gopkg.in/yaml.v2's emitter): keys in yaml.v2's order ("a2" before "a10"),
// two-blank indentation, sequences not indented under their key, strings that
// would read back as another type in double quotes, plain scalars folded after
// column 80, texts with line breaks in literal style (|-, | or |+), {} and []
// for empty collections, numbers as they read back from their JSON text
// (1.0 -> 1, 1e21 -> 1e+21).

#include <string>
#include <vector>

#include "platform/errors/error.h"
#include "platform/json/value.h"

namespace velmora::yaml {

// The YAML text of `v`, ending with a line break. Fails with kInvalidArgument
// where Go fails: NaN and infinities ("json: unsupported value: NaN"), texts
// holding characters YAML cannot carry raw (U+007F, C1 controls but U+0085,
// U+FFFE, U+FFFF: "yaml: control characters are not allowed"), and mapping
// keys whose JSON text exceeds 1024 characters (yaml.v2 cannot read them back:
// "yaml: did not find expected ',' or '}'").
Result<std::string> emit(const json::Value& v);

// The same, appended to `out`; on failure `out` is left as it was.
Result<void> emit_to(std::string& out, const json::Value& v);

// A stream: every document preceded by "---\n".
Result<std::string> emit_stream(const std::vector<json::Value>& documents);

}  // namespace velmora::yaml
