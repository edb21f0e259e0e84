#include "http/media_type.hpp"

#include <algorithm>

#include "text/ascii.hpp"

namespace latchkey::http {

namespace {

// A forward reader over a header value.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}

  bool atEnd() const { return i_ == s_.size(); }
  char peek() const { return s_[i_]; }
  void skip() { ++i_; }
  void skipBlanks() {
    while (!atEnd() && isBlank(s_[i_])) ++i_;
  }
  std::string_view token() {
    std::size_t start = i_;
    while (!atEnd() && isTokenChar(s_[i_])) ++i_;
    return s_.substr(start, i_ - start);
  }
  // quoted-string of RFC 7230, starting at the opening quote; false if malformed.
  bool quoted(std::string& out) {
    ++i_;
    while (!atEnd()) {
      auto c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return true;
      if (c == '\\') {
        if (atEnd()) return false;
        c = static_cast<unsigned char>(s_[i_++]);
        if (c != '\t' && (c < 0x20 || c == 0x7f)) return false;
      } else if (c != '\t' && (c < 0x20 || c == 0x7f)) {
        return false;
      }
      out.push_back(static_cast<char>(c));
    }
    return false;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

// Parses *( OWS ";" OWS [ name OWS "=" OWS value ] ) to the end of the cursor;
// repeated names are left to hasRepeatedName.
bool parseParams(Cursor& in, std::vector<std::pair<std::string, std::string>>& out) {
  for (;;) {
    in.skipBlanks();
    if (in.atEnd()) return true;
    if (in.peek() != ';') return false;
    in.skip();
    in.skipBlanks();
    if (in.atEnd() || in.peek() == ';') continue;
    std::string name(in.token());
    std::ranges::transform(name, name.begin(), toLowerAscii);
    if (name.empty()) return false;
    in.skipBlanks();
    if (in.atEnd() || in.peek() != '=') return false;
    in.skip();
    in.skipBlanks();
    std::string value;
    if (!in.atEnd() && in.peek() == '"') {
      if (!in.quoted(value)) return false;
    } else {
      value = in.token();
      if (value.empty()) return false;
    }
    out.emplace_back(std::move(name), std::move(value));
  }
}

// Whether some parameter name is given twice: sorted, so that a header of many
// parameters costs n log n compares rather than n squared.
bool hasRepeatedName(const std::vector<std::pair<std::string, std::string>>& params) {
  if (params.size() < 2) return false;
  std::vector<std::string_view> names;
  names.reserve(params.size());
  for (const auto& [name, value] : params) names.push_back(name);
  std::sort(names.begin(), names.end());
  return std::adjacent_find(names.begin(), names.end()) != names.end();
}

// Parses "type[/subtype] *( ; param )": Content-Type needs the subtype,
// Content-Disposition has none.
std::optional<MediaType> parseParameterised(std::string_view text, bool withSubtype) {
  Cursor in(text);
  in.skipBlanks();
  const std::string_view type = in.token();
  if (type.empty()) return std::nullopt;
  std::string_view subtype;
  if (withSubtype) {
    if (in.atEnd() || in.peek() != '/') return std::nullopt;
    in.skip();
    subtype = in.token();
    if (subtype.empty()) return std::nullopt;
  }
  in.skipBlanks();
  if (!in.atEnd() && in.peek() != ';') return std::nullopt;

  // The type is lower-cased in place: one string, made once.
  MediaType result;
  result.type.reserve(type.size() + (withSubtype ? 1 + subtype.size() : 0));
  result.type.append(type);
  if (withSubtype) result.type.append(1, '/').append(subtype);
  for (char& c : result.type) c = toLowerAscii(c);
  result.paramsOk = parseParams(in, result.params) && !hasRepeatedName(result.params);
  if (!result.paramsOk) result.params.clear();
  return result;
}

}  // namespace

const std::string* MediaType::param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (equalsIgnoreCaseAscii(key, name)) return &value;
  }
  return nullptr;
}

std::optional<MediaType> parseMediaType(std::string_view contentType) {
  return parseParameterised(contentType, true);
}

std::optional<MediaType> parseContentDisposition(std::string_view value) {
  return parseParameterised(value, false);
}

}  // namespace latchkey::http
