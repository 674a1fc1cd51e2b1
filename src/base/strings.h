// Small text helpers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wendry {

// Remove Unicode white space (U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000-U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000) at both ends.
std::string_view TrimSpace(std::string_view s);

// True when `a` and `b` are equal ignoring the case of ASCII letters.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// ASCII lower-casing.
std::string ToLowerASCII(std::string_view s);

// Return the value of the hexadecimal digit `c` (either case), or -1 for any other byte.
int HexDigitValue(char c);

bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);

// Join `parts` with `sep`.
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace wendry
