// JSON rendering of answer bodies, and the UTF-8 decoding shared with the log.
#pragma once

#include <boost/json/value.hpp>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "http/errors.hpp"
#include "http/utf8.hpp"

namespace latchkey::http {

// Objects and arrays nested deeper than this are refused instead of recursing
// without bound; no answer of the service comes anywhere near it.
inline constexpr std::size_t kMaxEncodeDepth = 1000;

// Appends the JSON text of v to out: compact, or with pretty indented by two
// spaces per level with one member or element per line. Object members are
// written in ascending byte order of their keys. "<", ">", "&", U+2028 and
// U+2029 are escaped so the text is safe inside HTML and JavaScript; each
// byte that is not valid UTF-8 becomes \ufffd. Integral doubles below 1e21
// are written without fraction or exponent. A NaN or infinite double, or
// nesting deeper than kMaxEncodeDepth, gives an InternalError and leaves out
// exactly as it was.
Outcome appendJson(std::string& out, const boost::json::value& v, bool pretty);

// The JSON text of v, as appendJson writes it.
Result<std::string> encodeJson(const boost::json::value& v, bool pretty);

// A member of a flat object whose values are all strings.
using StringMember = std::pair<std::string_view, std::string_view>;

// Appends the object of these string members exactly as appendJson writes the
// equivalent map, without building one: the answers made on every request
// (token pairs, error bodies) are flat string objects.
void appendStringObject(std::string& out, std::initializer_list<StringMember> members, bool pretty);

}  // namespace latchkey::http
