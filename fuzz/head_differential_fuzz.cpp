// The recogniser of plain heads against Beast's parser: the same bytes, fed
// the way the connection feeds them (the first part, then the rest as if read
// later), go to a HeadParser that may recognise the head and to one that
// leaves every head to Beast. Both must come to the same verdict, method,
// target, version, records, framing and Host/Expect notes, keep-alive, bytes
// used, body bytes and end-of-input answer.
//
// Input: a split byte (where the first part ends, scaled to the rest), a
// settings byte (bit 0: the connection's expectHeadOf before each head put;
// bit 1: a header limit of 8 * (bits 2-7) + 16 bytes instead of the
// service's; bit 2 of the same byte doubles as the body limit: Beast's
// default when set, none otherwise), then the bytes.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "harness.hpp"
#include "http/request_head.hpp"

namespace {

using latchkey::http::HeadParser;
using latchkey::http::HeadVerdict;
using error_code = boost::system::error_code;

struct Settings {
  bool expect = false;
  std::uint32_t headerLimit = latchkey::http::kHeaderLimit;
  bool defaultBodyLimit = false;
};

// What one parser made of the input.
struct Outcome {
  error_code headEc;
  bool headDone = false;
  std::size_t used = 0;
  std::string body;
  error_code bodyEc, eofEc;
  bool done = false;
};

// Offers the input as the connection does: what has arrived, from the first
// byte not yet used, until the head is done, fails, or needs bytes that
// have not come.
void readHead(HeadParser& parser, std::string_view first, std::string_view all,
              const Settings& settings, Outcome& out) {
  std::size_t arrived = first.size();
  for (;;) {
    const std::string_view input = all.substr(out.used, arrived - out.used);
    if (settings.expect) parser.expectHeadOf(input.size());
    error_code ec;
    out.used += parser.put(boost::asio::buffer(input.data(), input.size()), ec);
    out.headEc = ec;
    if (parser.is_header_done() || (ec && ec != boost::beast::http::error::need_more)) break;
    if (arrived == all.size()) break;
    arrived = all.size();
  }
  out.headDone = parser.is_header_done();
}

// Reads the body into small buffers, as a handler would, then ends the input.
void readBody(HeadParser& parser, std::string_view all, Outcome& out) {
  std::array<char, 61> buffer;
  while (!parser.is_done()) {
    parser.bodyInto(buffer.data(), buffer.size());
    error_code ec;
    const std::string_view input = all.substr(out.used);
    out.used += parser.put(boost::asio::buffer(input.data(), input.size()), ec);
    const std::size_t got = buffer.size() - parser.bodyRoom();
    parser.bodyInto(nullptr, 0);
    out.body.append(buffer.data(), got);
    if (ec && ec != boost::beast::http::error::need_buffer) {
      out.bodyEc = ec;
      break;
    }
    if (got == 0 && out.used == all.size()) break;
  }
  out.done = parser.is_done();
  if (!out.bodyEc && parser.got_some()) parser.put_eof(out.eofEc);
}

struct Side {
  std::string store = "left over from an earlier request";
  HeadParser parser;
  Outcome out;

  Side(bool recognise, std::string_view first, std::string_view all, const Settings& settings)
      : parser(store, recognise) {
    parser.header_limit(settings.headerLimit);
    if (!settings.defaultBodyLimit) parser.body_limit(boost::none);
    readHead(parser, first, all, settings, out);
    if (out.headDone && !out.headEc)
      readBody(parser, all, out);
    else if (!out.headDone && parser.got_some() &&
             out.headEc == boost::beast::http::error::need_more)
      parser.put_eof(out.eofEc);
  }
};

void compare(const Side& fast, const Side& beast) {
  const HeadParser& a = fast.parser;
  const HeadParser& b = beast.parser;
  FUZZ_CHECK(fast.out.headEc == beast.out.headEc);
  FUZZ_CHECK(fast.out.headDone == beast.out.headDone);
  FUZZ_CHECK(latchkey::http::judgeHead(fast.out.headEc, a) ==
             latchkey::http::judgeHead(beast.out.headEc, b));
  FUZZ_CHECK(fast.out.used == beast.out.used);
  FUZZ_CHECK(fast.out.eofEc == beast.out.eofEc);
  if (!fast.out.headDone || fast.out.headEc) return;
  FUZZ_CHECK(a.methodText() == b.methodText());
  FUZZ_CHECK(a.method() == b.method());
  FUZZ_CHECK(a.target() == b.target());
  FUZZ_CHECK(a.version() == b.version());
  FUZZ_CHECK(a.fields().records() == b.fields().records());
  FUZZ_CHECK(a.keep_alive() == b.keep_alive());
  FUZZ_CHECK(a.chunked() == b.chunked());
  FUZZ_CHECK(a.content_length() == b.content_length());
  FUZZ_CHECK(a.contentLengths() == b.contentLengths());
  FUZZ_CHECK(a.contentLengthNotDecimal() == b.contentLengthNotDecimal());
  FUZZ_CHECK(a.transferEncodings() == b.transferEncodings());
  FUZZ_CHECK(a.transferEncoding() == b.transferEncoding());
  FUZZ_CHECK(a.hosts() == b.hosts());
  FUZZ_CHECK(a.host() == b.host());
  FUZZ_CHECK(a.expect() == b.expect());
  FUZZ_CHECK(fast.out.body == beast.out.body);
  FUZZ_CHECK(fast.out.bodyEc == beast.out.bodyEc);
  FUZZ_CHECK(fast.out.done == beast.out.done);
  FUZZ_CHECK(fast.out.eofEc == beast.out.eofEc);
  FUZZ_CHECK(a.content_length_remaining() == b.content_length_remaining());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto flags = static_cast<unsigned char>(data[1]);
  Settings settings;
  settings.expect = (flags & 1) != 0;
  if (flags & 2) settings.headerLimit = 8 * (flags >> 2) + 16;
  settings.defaultBodyLimit = (flags & 4) != 0;
  std::string input(1, static_cast<char>(data[0]));
  input.append(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::string_view first = latchkey::fuzz::splitByFirstByte(input).first;
  const std::string_view all(input.data() + 1, input.size() - 1);
  const Side fast(true, first, all, settings);
  const Side beast(false, first, all, settings);
  compare(fast, beast);
  return 0;
}
