#pragma once

// The template function library chart templates are written against (target
// platform_tmpl_chart): what the common Go library of template functions
// offers, less what reads the environment, the clock or a random source, and
// the chart renderer's own toYaml/fromYaml/toJson/fromJson family. Each
// function answers as that library does for the values it is given:
//
//   strings    trim trimAll trimPrefix trimSuffix upper lower title untitle
//              repeat substr nospace trunc contains hasPrefix hasSuffix quote
//              squote cat indent nindent replace plural split splitList splitn
//              join sortAlpha toString toStrings b64enc b64dec sha256sum
//              sha1sum regexMatch regexFind regexFindAll regexReplaceAll
//              regexReplaceAllLiteral regexSplit
//   defaults   default empty coalesce ternary fail required
//   encoding   toJson toPrettyJson toRawJson fromJson fromJsonArray toYaml
//              fromYaml fromYamlArray
//   types      kindOf kindIs typeOf typeIs deepEqual
//   numbers    add add1 sub mul div mod max min int int64 float64 atoi floor
//              ceil round until untilStep seq
//   lists      list first last rest initial append push prepend concat
//              reverse uniq without has compact
//   dicts      dict get set unset hasKey pluck keys values pick omit merge
//              mergeOverwrite deepCopy dig
//   versions   semverCompare
//   paths      base dir ext clean isAbs
//
// ASCII letters only change case in upper, lower, title and untitle. set,
// unset, merge and mergeOverwrite change a map in place in Go; here the map
// comes back as their result and, when the first argument is a variable, the
// variable holds it afterwards. Functions see integers without Go's types: an
// int constant of the template and an int64 of the data compare equal here
// (has, without, uniq, deepEqual), where Go finds them different.

#include "platform/tmpl/template.h"

namespace velmora::tmpl {

FuncMap chart_funcs();

}  // namespace velmora::tmpl
