// JSON string escaping for the Writer (base-internal).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json.h"

namespace wendry::json {

// Append `s` escaped as the inside of a JSON string, by the rules of `options`.
void AppendEscaped(std::string& out, std::string_view s, const WriterOptions& options);

// Append the string token of a JSON text starting at `s[i]` (its opening quote), keeping its
// escapes as written and escaping the characters the rules of `options` escape; return the
// index after the closing quote.
size_t AppendStringToken(std::string& out, std::string_view s, size_t i,
                         const WriterOptions& options);

}  // namespace wendry::json
