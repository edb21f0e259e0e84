// The streaming multipart/form-data parser. The body is fed whole, in two
// chunks cut where the first input byte says, and one byte at a time: all three
// must end alike, since a delimiter may be split anywhere.
//
// Input: the split byte, a configuration byte, then the body.
//   configuration bits 0-2  the boundary (kBoundaries; two of them invalid)
//                 bit 3     small limits, so that every limit is reachable
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness.hpp"
#include "http/multipart.hpp"

namespace {

using namespace latchkey;
using http::MultipartParser;

// Short and self-overlapping boundaries make partial delimiter matches common.
const std::string kBoundaries[] = {
    "b",      "AaB03x", "--", "a-a", "----WebKitFormBoundary7MA4YWxkTrZu0gW", std::string(70, 'x'),
    "",        // invalid: empty
    "x\r\ny",  // invalid: holds a line end
};

http::MultipartLimits limitsFor(unsigned config) {
  if (!(config & 8)) return {};
  http::MultipartLimits small;
  small.memoryBudget = 16;
  small.valueAllowance = 16;
  small.maxParts = 4;
  small.maxHeaderBytes = 128;
  small.maxHeaderLine = 64;
  small.maxHeaderCount = 3;
  small.maxPadding = 4;
  return small;
}

struct Outcome {
  http::Feed state;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string failure;

  // The failure text may differ: a body that breaks two limits at once reports
  // whichever check the chunking happens to reach first.
  bool operator==(const Outcome& o) const { return state == o.state && fields == o.fields; }
};

Outcome finish(MultipartParser& p) {
  const http::Feed state = p.finish();
  FUZZ_CHECK(state == p.state());
  // Once settled, more bytes change nothing.
  FUZZ_CHECK(p.feed("\r\n--b--\r\n") == state);
  FUZZ_CHECK(p.finish() == state);
  Outcome o{state, {}, std::string(p.failure())};
  for (auto [name, value] : p.fields()) o.fields.emplace_back(name, value);
  return o;
}

void checkOutcome(const Outcome& o, const http::MultipartLimits& limits) {
  if (o.state == http::Feed::Failed) {
    FUZZ_CHECK(o.fields.empty() && !o.failure.empty());
    return;
  }
  FUZZ_CHECK(o.state == http::Feed::Done && o.failure.empty());
  FUZZ_CHECK(o.fields.size() <= limits.maxParts);
  std::size_t bytes = 0;
  for (const auto& [name, value] : o.fields) {
    FUZZ_CHECK(!name.empty());
    bytes += name.size() + value.size();
  }
  FUZZ_CHECK(bytes <= limits.memoryBudget + limits.valueAllowance);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const unsigned config = data[1];
  const std::string& boundary = kBoundaries[config & 7];
  const http::MultipartLimits limits = limitsFor(config);
  // The split byte goes first, then the body, as splitByFirstByte expects.
  std::string input(fuzz::asText(data, 1));
  input.append(fuzz::asText(data + 2, size - 2));
  const auto [head, tail] = fuzz::splitByFirstByte(input);
  const std::string_view body = std::string_view(input).substr(1);

  MultipartParser whole(boundary, limits);
  whole.feed(body);
  const Outcome expected = finish(whole);
  checkOutcome(expected, limits);

  MultipartParser split(boundary, limits);
  split.feed(head);
  split.feed(tail);
  FUZZ_CHECK(finish(split) == expected);

  MultipartParser bytewise(boundary, limits);
  for (char c : body) bytewise.feed(std::string_view(&c, 1));
  FUZZ_CHECK(finish(bytewise) == expected);
  return 0;
}
