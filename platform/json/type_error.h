#pragma once

// The texts of Go's json.UnmarshalTypeError, for decoders of typed records
// over the value model that must fail in Go's words.

#include <string>
#include <string_view>

#include "platform/errors/error.h"
#include "platform/json/value.h"

namespace velmora::json {

// How Go's decoder names the JSON value it could not store: "string",
// "number", "bool", "array", "object" (and "null", which Go never reports:
// null decodes into every type).
std::string_view kind_word(const Value& v);

// "number " and the number's text, as Go reports a number that does not fit
// the Go type ("number 1.5" into an int, "number 300" into a uint8). Go quotes
// the literal of the input; the value model keeps no literal, so this is the
// text the encoder writes (the same for every literal in its shortest form).
std::string number_word(const Value& v);

// Go's UnmarshalTypeError.Error(). `what` is a kind_word or number_word,
// `go_type` the Go type's name ("int", "bool", "[]string", "v1.Features").
// With a struct name or a field: "json: cannot unmarshal %s into Go struct
// field %s.%s of type %s", where Go gives the name of the innermost struct
// type being filled and the dotted path of JSON keys from the outermost one
// ("Features.features.enableAlpha"); otherwise "json: cannot unmarshal %s into
// Go value of type %s".
std::string unmarshal_type_error_text(std::string_view what, std::string_view go_type,
                                      std::string_view struct_name = {},
                                      std::string_view field = {});
// The same text as an error with code kInvalidArgument.
Error unmarshal_type_error(std::string_view what, std::string_view go_type,
                           std::string_view struct_name = {}, std::string_view field = {});

}  // namespace velmora::json
