#pragma once

// Go's %q for texts: strconv.Quote.

#include <string>
#include <string_view>

namespace velmora::gofmt {

// strconv.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII
// space, per the Unicode tables of the Go release in is_print.gen.inc.
bool is_print(char32_t r);

// strconv.Quote: `s` in double quotes with Go escapes. Printable runes stay as
// they are; \a \b \f \n \r \t \v \\ \" are short escapes; other runes below
// U+0080 and bytes of invalid UTF-8 become \xXX; other non-printable runes
// \uXXXX or \UXXXXXXXX. Accepts any bytes, so it is also %q of a byte string.
std::string quote(std::string_view s);
// The same, appended to `out`.
void append_quoted(std::string& out, std::string_view s);

}  // namespace velmora::gofmt
