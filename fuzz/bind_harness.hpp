// The body binders' fuzz check, shared by the JSON and XML targets. The body
// (the input after its first byte) is fed whole, in two chunks cut where the
// first byte says, and one byte at a time: all must bind alike, and a settled
// binder must ignore further bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "harness.hpp"
#include "http/body_limits.hpp"
#include "http/feed.hpp"

namespace latchkey::fuzz {

struct BindOutcome {
  http::Feed state;
  std::optional<std::string> value;

  bool operator==(const BindOutcome&) const = default;
};

template <class Binder>
BindOutcome finishBinder(Binder& b, std::string_view moreBytes) {
  using http::Feed;
  const Feed state = b.finish();
  FUZZ_CHECK(state != Feed::More && state == b.state());
  // Once settled, more bytes change nothing.
  FUZZ_CHECK(b.feed(moreBytes) == state);
  return {state, b.value()};
}

// What a binder promises beyond binding alike however it is fed.
struct BinderPromises {
  std::string_view moreBytes;  // a well-formed body, fed once the binder has settled
  bool valueIsUtf8;            // every bound value is valid UTF-8
  bool valueMeansDone;         // a value is bound only when the reading succeeded
};

template <class Binder>
int checkBinder(const std::uint8_t* data, std::size_t size, std::string_view name,
                const BinderPromises& promises) {
  if (size == 0) return 0;
  const std::string_view input = asText(data, size);
  const auto [head, tail] = splitByFirstByte(input);
  const std::string_view body = input.substr(1);

  Binder whole(name);
  whole.feed(body);
  const BindOutcome expected = finishBinder(whole, promises.moreBytes);
  if (expected.value) {
    FUZZ_CHECK(expected.value->size() <= http::kMaxBoundValueSize);
    if (promises.valueIsUtf8) FUZZ_CHECK(isUtf8(*expected.value));
    if (promises.valueMeansDone) FUZZ_CHECK(expected.state == http::Feed::Done);
  }

  Binder split(name);
  split.feed(head);
  split.feed(tail);
  FUZZ_CHECK(finishBinder(split, promises.moreBytes) == expected);

  Binder bytewise(name);
  for (char c : body) bytewise.feed(std::string_view(&c, 1));
  FUZZ_CHECK(finishBinder(bytewise, promises.moreBytes) == expected);

  return 0;
}

}  // namespace latchkey::fuzz
