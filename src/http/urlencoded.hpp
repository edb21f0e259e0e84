// URL-encoded pairs, as query strings and application/x-www-form-urlencoded
// bodies hold them: decoded on the fly, each lookup a scan of the raw text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace latchkey::http {

namespace detail {
// The first position from `from` on that holds `a` or `b`; npos if none.
// (std::string_view::find_first_of calls memchr on its set for every byte.)
inline std::size_t findEither(std::string_view s, char a, char b, std::size_t from = 0) {
  for (std::size_t i = from; i < s.size(); ++i)
    if (s[i] == a || s[i] == b) return i;
  return std::string_view::npos;
}

// Decodes '+' as a blank and %XX (hex digits of either case) in `in`, whose
// first such byte is at `first`, to `to`, which has room for in.size() bytes.
// Returns the decoded size, or npos for a malformed escape ("%" not followed
// by two hex digits).
std::size_t decodeInto(std::string_view in, std::size_t first, char* to);

// Room for n decoded bytes in a scratch string.
inline char* decodeRoom(std::string& scratch, std::size_t n) {
  scratch.resize(n);
  return scratch.data();
}

// Decodes `in` as decodeInto does. When nothing needs decoding, `out` views
// `in` itself and `scratch` is untouched; otherwise the decoded bytes are
// written to the room decodeRoom(scratch, in.size()) gives and `out` views
// them. Returns false for a malformed escape.
template <class Scratch>
bool decodeComponent(std::string_view in, Scratch& scratch, std::string_view& out) {
  const std::size_t first = findEither(in, '+', '%');
  if (first == std::string_view::npos) {
    out = in;
    return true;
  }
  char* const to = decodeRoom(scratch, in.size());
  const std::size_t n = decodeInto(in, first, to);
  if (n == std::string_view::npos) return false;
  out = std::string_view(to, n);
  return true;
}
}  // namespace detail

namespace detail {
// Walks the pairs of `text` as decodePairs describes, handing each well-formed one
// to visit(name, value), which returns true to stop the walk there. Returns false
// when some pair before the stop was dropped.
template <class Scratch, class Visit>
bool walkPairs(std::string_view text, std::string& nameScratch, Scratch& valueScratch,
               Visit&& visit) {
  bool clean = true;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = findEither(text, '&', ';', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view pair = text.substr(start, end - start);
    start = end + 1;
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string_view rawName = pair.substr(0, eq);
    std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    std::string_view name;
    std::string_view value;
    if (!decodeComponent(rawName, nameScratch, name) ||
        !decodeComponent(rawValue, valueScratch, value)) {
      clean = false;
      continue;
    }
    if (visit(name, value)) break;
  }
  return clean;
}
}  // namespace detail

// Decodes `a=1&b=2;c` style text. It is split at every '&' and ';', empty pairs are
// skipped and each pair is split at its first '=' (no '=' means an empty value).
// Calls onPair(std::string_view name, std::string_view value) for each pair in order;
// the views are valid only during the call. Pairs with an empty name are passed on.
// A pair whose name or value holds a malformed escape is dropped and the others still
// count. Returns false when some pair was dropped.
// Pairs without escapes cost no allocation: their views point into `text`.
template <class OnPair>
bool decodePairs(std::string_view text, OnPair&& onPair) {
  std::string nameScratch;
  std::string valueScratch;
  return detail::walkPairs(text, nameScratch, valueScratch,
                           [&](std::string_view name, std::string_view value) {
                             onPair(name, value);
                             return false;
                           });
}

// The value of the first pair of `text` (as decodePairs reads it) whose decoded
// name satisfies match(name). The value views `text` when it needed no decoding,
// otherwise `scratch` (a std::string, or a type with a decodeRoom of its own).
// Nothing is held but the two scratch texts, whatever the number of pairs.
template <class Match, class Scratch>
std::optional<std::string_view> findPair(std::string_view text, Match&& match, Scratch& scratch) {
  std::string nameScratch;
  std::optional<std::string_view> found;
  detail::walkPairs(text, nameScratch, scratch, [&](std::string_view name, std::string_view value) {
    if (!match(name)) return false;
    found = value;
    return true;
  });
  return found;
}

// Whether decodePairs would take every pair of `text`: each '%' starts an
// escape of two hex digits. Decodes nothing.
bool escapesWellFormed(std::string_view text);

// URL-encoded pairs kept as their raw text: a lookup scans the text and decodes
// only what it compares, so holding them costs nothing per pair.
class EncodedPairs {
 public:
  EncodedPairs() = default;
  explicit EncodedPairs(std::string_view text) : text_(text) {}

  std::string_view text() const { return text_; }
  // Whether some well-formed pair has this (decoded) name.
  bool contains(std::string_view name) const;

 private:
  std::string_view text_;
};

}  // namespace latchkey::http
