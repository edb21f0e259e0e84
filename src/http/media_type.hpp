// Parameterised header values: Content-Type ("type/subtype; name=value") and
// the multipart Content-Disposition ("form-data; name=value").
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace latchkey::http {

// A parsed Content-Type value: "type/subtype *( ; name=value )".
struct MediaType {
  // Lower-cased, with the blanks around it trimmed.
  std::string type;
  // Names lower-cased, values unquoted, in order of appearance. Empty when !paramsOk.
  std::vector<std::pair<std::string, std::string>> params;
  // False when the parameters did not parse (bad syntax or a repeated name).
  bool paramsOk = true;

  // The value of the parameter `name` (compared without regard to case), or null.
  const std::string* param(std::string_view name) const;
};

// Parses a Content-Type value. Type and subtype are tokens (RFC 2045); parameters
// are token "=" (token / quoted-string), separated by ';' with optional blanks,
// also around '=' (RFC 2045 allows white space between the parts of a structured
// field). Empty parameters (";;" or a trailing ';') are allowed, as in RFC 9110.
// When only the parameters are bad, the type is still returned with paramsOk false
// and no parameters, so a multipart body then has no boundary.
// Returns nullopt for an empty or syntactically invalid media type.
std::optional<MediaType> parseMediaType(std::string_view contentType);

// Parses a Content-Disposition value as parseMediaType parses a Content-Type,
// the type being one token with no subtype ("form-data").
std::optional<MediaType> parseContentDisposition(std::string_view value);

namespace detail {
constexpr std::array<bool, 256> makeTokenTable() {
  std::array<bool, 256> t{};
  for (int c = 0x21; c < 0x7f; ++c) t[c] = true;
  for (unsigned char c : std::string_view("()<>@,;:\\\"/[]?=")) t[c] = false;
  return t;
}
inline constexpr std::array<bool, 256> kTokenChars = makeTokenTable();
}  // namespace detail

// Whether c may appear in an RFC 2045 token: printable US-ASCII other than
// the MIME tspecials.
inline bool isTokenChar(char c) {
  return detail::kTokenChars[static_cast<unsigned char>(c)];
}

}  // namespace latchkey::http
