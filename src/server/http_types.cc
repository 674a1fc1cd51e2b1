/*
 * Keeps header fields in a plain list that is searched from the front, ignoring letter case, and
 * splits a query or form text into a map of decoded names and values.
 */
#include "server/http_types.h"

#include "base/strings.h"

namespace wendry::server {
namespace {

// Undo the escapes of a form field: "+" is a space, "%XX" a byte; a malformed escape stays.
std::string formDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && HexDigitValue(text[i + 1]) >= 0 &&
               HexDigitValue(text[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, the byte for "/".
      out += static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string_view name, std::string value) {
  // Erasing first and then appending leaves one field, now last in the order. `name` must not
  // point into this list, since the erase may free its text.
  std::erase_if(fields_, [&](const auto& f) { return EqualFoldASCII(f.first, name); });
  fields_.emplace_back(std::string(name), std::move(value));
}

bool Headers::Has(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (EqualFoldASCII(n, name)) {
      return true;
    }
  }
  return false;
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (EqualFoldASCII(n, name)) {
      return v;
    }
  }
  return "";
}

std::map<std::string, std::string> ParseForm(std::string_view text) {
  std::map<std::string, std::string> fields;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view part = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (part.empty()) {
      continue;
    }
    // Without a "=" the whole part is the name and the value is empty; further "=" signs belong to
    // the value.
    size_t eq = part.find('=');
    std::string name = formDecode(part.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : formDecode(part.substr(eq + 1));
    // emplace keeps the entry already there: "a=1&a=2" gives 1.
    fields.emplace(std::move(name), std::move(value));
  }
  return fields;
}

}  // namespace wendry::server
