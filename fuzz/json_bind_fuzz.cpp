// The JSON body binder, bound to "refresh_token" as the refresh endpoint binds
// it. The body is fed whole, in two chunks cut where the first input byte
// says, and one byte at a time: all three must bind alike.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "harness.hpp"
#include "http/bind.hpp"

namespace {

using namespace latchkey;
using http::BindState;

struct Outcome {
  BindState state;
  std::optional<std::string> value;

  bool operator==(const Outcome&) const = default;
};

Outcome finish(http::JsonMemberBinder& b) {
  const BindState state = b.finish();
  FUZZ_CHECK(state != BindState::More && state == b.state());
  // Once settled, more bytes change nothing.
  FUZZ_CHECK(b.feed("{}") == state);
  return {state, b.value()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input = fuzz::asText(data, size);
  const auto [head, tail] = fuzz::splitByFirstByte(input);
  const std::string_view body = input.substr(1);
  constexpr std::string_view kName = "refresh_token";

  http::JsonMemberBinder whole(kName);
  whole.feed(body);
  const Outcome expected = finish(whole);
  if (expected.value) {
    FUZZ_CHECK(expected.state == BindState::Done);
    FUZZ_CHECK(expected.value->size() <= http::kMaxBoundValueSize);
    // Invalid UTF-8 in the value reads as U+FFFD, so the value is always valid.
    FUZZ_CHECK(fuzz::isUtf8(*expected.value));
  }

  http::JsonMemberBinder split(kName);
  split.feed(head);
  split.feed(tail);
  FUZZ_CHECK(finish(split) == expected);

  http::JsonMemberBinder bytewise(kName);
  for (char c : body) bytewise.feed(std::string_view(&c, 1));
  FUZZ_CHECK(finish(bytewise) == expected);

  // A moved binder carries on where the original stopped.
  http::JsonMemberBinder first(kName);
  first.feed(head);
  http::JsonMemberBinder second(std::move(first));
  second.feed(tail);
  FUZZ_CHECK(finish(second) == expected);
  return 0;
}
