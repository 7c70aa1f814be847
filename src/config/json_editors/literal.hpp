#pragma once
// Reading of the literal notation that callers use to pass values as text: quoted texts, integers and
// floating-point numbers with an optional sign, True, False, None, [arrays], (sequences), {objects} and
// {sets}, nested at will. Only literals are read; nothing is evaluated.
#include <string>
#include <string_view>

#include "config/json.hpp"

namespace gestrel {

// Sequences become arrays; a set becomes the array of its distinct elements in first-seen order; object
// keys that are numbers, booleans or None become the texts a JSON writer gives them.
// Throws ValueError for text that is not one literal, TypeError for an unhashable set element or key.
Json parse_literal(std::string_view text);
// A decimal number with optional sign and surrounding blanks ("-2.50", " 1.5e3 ").
// ValueError "could not convert string to float: '<text>'" otherwise.
Json parse_float_text(std::string_view text);
// A text of decimal digits as an integer; ValueError when it does not fit 64 bits.
Json parse_int_text(std::string_view text);
// The quoted literal form of a text, as used in messages.
std::string quote_text(std::string_view text);
// The shortest text that reads back to x: fixed notation with at least one decimal for decimal exponents
// -4..15 ("2.0", "0.0001"), otherwise scientific with a two-digit signed exponent ("1e-05", "1e+16").
// x must be finite.
std::string float_repr(double x);
}  // namespace gestrel
