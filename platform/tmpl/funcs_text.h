#pragma once

// Generic template functions over the value model, for Template::funcs:
//
//   dict K1 V1 K2 V2 ...  a map from the text keys to the values; a later equal
//                         key replaces an earlier one. An odd number of
//                         arguments fails with "dict: requires an even number
//                         of arguments", a key that is not text with "dict:
//                         argument N must be a string key" (N counted from 0).
//   indent N TEXT         TEXT split at every "\n", each part prefixed with N
//                         blanks, joined again with "\n" (a trailing "\n"
//                         gives an empty last part, which gets the blanks too);
//                         an empty TEXT stays empty. N is an int parameter and
//                         TEXT a string one, checked as Go checks them; a
//                         negative N fails ("strings: negative Repeat count")
//                         unless TEXT is empty.
//
// Failures reach the template as "error calling NAME: <text>".

#include "platform/tmpl/template.h"

namespace velmora::tmpl {

FuncMap text_funcs();

}  // namespace velmora::tmpl
