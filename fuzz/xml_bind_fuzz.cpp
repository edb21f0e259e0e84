// The XML body binder, bound to the element "RefreshToken" as the refresh
// endpoint binds it. The body is fed whole, in two chunks cut where the first
// input byte says, and one byte at a time: all three must bind alike.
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

Outcome finish(http::XmlElementBinder& b) {
  const BindState state = b.finish();
  FUZZ_CHECK(state != BindState::More && state == b.state());
  // Once settled, more bytes change nothing.
  FUZZ_CHECK(b.feed("<a/>") == state);
  return {state, b.value()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input = fuzz::asText(data, size);
  const auto [head, tail] = fuzz::splitByFirstByte(input);
  const std::string_view body = input.substr(1);
  constexpr std::string_view kName = "RefreshToken";

  http::XmlElementBinder whole(kName);
  whole.feed(body);
  const Outcome expected = finish(whole);
  if (expected.value) FUZZ_CHECK(expected.value->size() <= http::kMaxBoundValueSize);

  http::XmlElementBinder split(kName);
  split.feed(head);
  split.feed(tail);
  FUZZ_CHECK(finish(split) == expected);

  http::XmlElementBinder bytewise(kName);
  for (char c : body) bytewise.feed(std::string_view(&c, 1));
  FUZZ_CHECK(finish(bytewise) == expected);
  return 0;
}
