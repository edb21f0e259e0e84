// What the binder tests share: a binder's outcome, running a body through it
// in any chunking, and XML text in UTF-16.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "http/feed.hpp"

namespace latchkey::http {

inline std::ostream& operator<<(std::ostream& os, Feed s) {
  switch (s) {
    case Feed::More:
      return os << "More";
    case Feed::Done:
      return os << "Done";
    case Feed::Failed:
      return os << "Failed";
  }
  return os << "?";
}

namespace bindtest {

inline constexpr Feed kDone = Feed::Done;
inline constexpr Feed kFailed = Feed::Failed;
inline const std::optional<std::string> kNothing;

struct Outcome {
  Feed state;
  std::optional<std::string> value;
  bool operator==(const Outcome&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << o.state << ", ";
  return o.value ? os << '"' << *o.value << '"' : os << "unbound";
}

struct Case {
  const char* label;
  std::string body;
  Feed state;
  std::optional<std::string> value;
};

template <class Binder>
Outcome run(std::string_view name, const std::vector<std::string_view>& chunks) {
  Binder b(name);
  for (std::string_view c : chunks) b.feed(c);
  b.finish();
  return {b.state(), b.value()};
}

inline std::vector<std::string_view> bytesOf(std::string_view body) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < body.size(); ++i) out.push_back(body.substr(i, 1));
  return out;
}

// The outcome must not depend on how the body is cut into chunks: checks it
// fed whole, one byte at a time, and split in two at every position.
template <class Binder>
void expectAnyChunking(std::string_view name, std::string_view body, const Outcome& want) {
  EXPECT_EQ(run<Binder>(name, {body}), want) << "fed whole";
  EXPECT_EQ(run<Binder>(name, bytesOf(body)), want) << "fed byte by byte";
  for (std::size_t i = 0; i <= body.size(); ++i) {
    const Outcome got = run<Binder>(name, {body.substr(0, i), body.substr(i)});
    if (got != want) {
      ADD_FAILURE() << "split at " << i << ": got " << got << ", want " << want;
      break;
    }
  }
}

// ASCII text in UTF-16, with or without a byte order mark.
inline std::string utf16(std::string_view ascii, bool bigEndian, bool mark) {
  std::string out;
  if (mark) out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (char c : ascii) {
    out.push_back(bigEndian ? '\0' : c);
    out.push_back(bigEndian ? c : '\0');
  }
  return out;
}

}  // namespace bindtest
}  // namespace latchkey::http
