#pragma once

// Go's float texts: strconv.FormatFloat for float64, which is also what %v
// (and %g without precision) prints.

#include <string>

namespace velmora::gofmt {

// strconv.FormatFloat(f, fmt, prec, 64) for fmt 'e', 'E', 'f', 'g' or 'G'. A
// negative `prec` asks for the fewest digits that read back as `f` exactly;
// otherwise digits are rounded half to even on the exact binary value, as Go
// does. NaN is "NaN", infinities "+Inf" and "-Inf". An unknown `fmt` gives
// "%" followed by it, as Go does.
std::string format_float(double f, char fmt = 'g', int prec = -1);
// The same, appended to `out`.
void append_float(std::string& out, double f, char fmt = 'g', int prec = -1);

// fmt's %v of a float64: format_float(f, 'g', -1). With the shortest digits Go
// 1.19 switches to the exponent form when the decimal exponent is below -4 or
// at least 6 ("1e+06", "123456", "1e-05", "0.0001").
std::string format_float_v(double f);

}  // namespace velmora::gofmt
