// The JSON text of answer bodies: every answer is a flat object of string
// members (a token pair, an error body).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace latchkey::http {

// A member of a flat object whose values are all strings.
using StringMember = std::pair<std::string_view, std::string_view>;

// Appends the JSON object of these members to out: compact, or with pretty one
// member per line indented by two spaces. Members are written in ascending
// byte order of their keys. "<", ">", "&", U+2028 and U+2029 are escaped so the
// text is safe inside HTML and JavaScript; each byte that is not valid UTF-8
// becomes \ufffd.
void appendStringObject(std::string& out, std::initializer_list<StringMember> members, bool pretty);

}  // namespace latchkey::http
