// The URL-encoded pair decoder (query strings and form bodies) and the
// Content-Type parser, both on the whole input.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "harness.hpp"
#include "http/media_type.hpp"
#include "http/urlencoded.hpp"

namespace {

using namespace latchkey;

bool isTokenChar(unsigned char c) {
  return c > 0x20 && c < 0x7f &&
         std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isTokenChar(static_cast<unsigned char>(c))) return false;
  return true;
}

bool isLower(std::string_view s) {
  for (char c : s)
    if (c >= 'A' && c <= 'Z') return false;
  return true;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// A Content-Type value that should parse back to `m`: values as quoted strings.
std::string render(const http::MediaType& m) {
  std::string out = m.type;
  for (const auto& [name, value] : m.params) {
    out += "; " + name + "=\"";
    for (char c : value) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out;
}

void checkPairs(std::string_view text) {
  // Each non-empty piece between separators gives one pair, or is dropped and
  // makes the result false.
  std::size_t pieces = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("&;", start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) ++pieces;
    start = end + 1;
  }
  std::size_t pairs = 0;
  std::size_t decodedBytes = 0;
  std::optional<std::pair<std::string, std::string>> last;
  const bool clean = http::decodePairs(text, [&](std::string_view name, std::string_view value) {
    ++pairs;
    decodedBytes += name.size() + value.size();
    last.emplace(name, value);
  });
  FUZZ_CHECK(pairs <= pieces);
  FUZZ_CHECK(clean == (pairs == pieces));
  // Decoding never makes text longer.
  FUZZ_CHECK(decodedBytes <= text.size());
  if (!last) return;

  // A lookup by the last pair's name finds the first value of that name.
  std::optional<std::string> first;
  http::decodePairs(text, [&](std::string_view name, std::string_view value) {
    if (!first && name == last->first) first.emplace(value);
  });
  std::string scratch;
  const std::optional<std::string_view> found = http::findPair(
      text, [&](std::string_view name) { return name == last->first; }, scratch);
  FUZZ_CHECK(found && first && *found == *first);
  FUZZ_CHECK(http::EncodedPairs(text).contains(last->first));
}

void checkMediaType(std::string_view text) {
  const std::optional<http::MediaType> m = http::parseMediaType(text);
  if (!m) return;
  const std::size_t slash = m->type.find('/');
  FUZZ_CHECK(slash != std::string::npos);
  FUZZ_CHECK(isToken(std::string_view(m->type).substr(0, slash)));
  FUZZ_CHECK(isToken(std::string_view(m->type).substr(slash + 1)));
  FUZZ_CHECK(isLower(m->type));
  if (!m->paramsOk) {
    FUZZ_CHECK(m->params.empty());
    return;
  }
  for (const auto& [name, value] : m->params) {
    FUZZ_CHECK(isToken(name) && isLower(name));
    const std::string* found = m->param(upper(name));
    // Names are unique, so the lookup finds this very parameter.
    FUZZ_CHECK(found && found == &value);
  }
  // What it parsed, written out again, parses to the same.
  const std::optional<http::MediaType> again = http::parseMediaType(render(*m));
  FUZZ_CHECK(again && again->paramsOk && again->type == m->type && again->params == m->params);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  checkPairs(text);
  checkMediaType(text);
  return 0;
}
