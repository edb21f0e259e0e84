#include "http/forms.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace latchkey::http {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using State = MultipartParser::State;

// A short, printable label of a case for test names and failure messages.
std::string label(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (text.empty()) return "(empty)";
  std::string out;
  for (char ch : text.substr(0, 48)) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
        std::string_view("=+%&-_.,:/' *()").find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else {
      out += '<';
      out += kHex[c >> 4];
      out += kHex[c & 15];
      out += '>';
    }
  }
  return out;
}

// ---------------------------------------------------------------- decodePairs

struct PairsCase {
  std::string_view text;
  Pairs want;
  bool clean;
};

void PrintTo(const PairsCase& c, std::ostream* os) {
  *os << label(c.text);
}

class DecodePairsTest : public testing::TestWithParam<PairsCase> {};

TEST_P(DecodePairsTest, Decodes) {
  const PairsCase& c = GetParam();
  Pairs got;
  bool clean = decodePairs(c.text, [&](std::string_view n, std::string_view v) {
    got.emplace_back(std::string(n), std::string(v));
  });
  EXPECT_EQ(got, c.want) << "text: " << c.text;
  EXPECT_EQ(clean, c.clean) << "text: " << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, DecodePairsTest,
    testing::Values(
        // Separators, empty pairs, the first '='.
        PairsCase{"", {}, true}, PairsCase{"a=1&b=2", {{"a", "1"}, {"b", "2"}}, true},
        PairsCase{"a=1;b=2", {{"a", "1"}, {"b", "2"}}, true},
        PairsCase{"&&a=1&;;&b&", {{"a", "1"}, {"b", ""}}, true},
        PairsCase{"a=b=c&d=", {{"a", "b=c"}, {"d", ""}}, true}, PairsCase{"=v", {{"", "v"}}, true},
        PairsCase{"a=1&a=2", {{"a", "1"}, {"a", "2"}}, true},
        // '+' and escapes in names and values, hex of either case, no double decoding.
        PairsCase{"a+b=c+d+", {{"a b", "c d "}}, true},
        PairsCase{"%6a%6F%6E=%4a%4A", {{"jon", "JJ"}}, true},
        PairsCase{"p=%2B%25%2541%26x", {{"p", "+%%41&x"}}, true},
        PairsCase{"z=%00%ff", {{"z", std::string("\0\xff", 2)}}, true},
        // A malformed escape drops only its own pair, in a name or a value.
        PairsCase{"a=%&b=2", {{"b", "2"}}, false}, PairsCase{"a=1&b=%4", {{"a", "1"}}, false},
        PairsCase{"a=%zz;b=2", {{"b", "2"}}, false},
        PairsCase{"a=%4g&b=%g4&c=3", {{"c", "3"}}, false},
        PairsCase{"%zz=1&b=2", {{"b", "2"}}, false}, PairsCase{"a%=1&b=%%41", {}, false}));

TEST(DecodePairs, NameAndValueDecodeIndependently) {
  // Both halves need decoding: the value's scratch must not overwrite the name.
  Pairs got;
  decodePairs("%61%61=%62%62&c+=+d", [&](std::string_view n, std::string_view v) {
    got.emplace_back(std::string(n), std::string(v));
  });
  EXPECT_EQ(got, (Pairs{{"aa", "bb"}, {"c ", " d"}}));
}

TEST(DecodePairs, EscapeCutShortByTheEndOfTheView) {
  // The bytes after the view are hex digits, but they are not part of the text.
  std::string_view text = std::string_view("a=1&b=%41").substr(0, 8);
  Pairs got;
  bool clean = decodePairs(text, [&](std::string_view n, std::string_view v) {
    got.emplace_back(std::string(n), std::string(v));
  });
  EXPECT_FALSE(clean);
  EXPECT_EQ(got, (Pairs{{"a", "1"}}));
}

TEST(DecodePairs, PlainPairsViewTheInput) {
  std::string_view text = "username=jon&password=secret";
  int calls = 0;
  decodePairs(text, [&](std::string_view n, std::string_view v) {
    ++calls;
    EXPECT_GE(n.data(), text.data());
    EXPECT_LE(v.data() + v.size(), text.data() + text.size());
  });
  EXPECT_EQ(calls, 2);
}

// ---------------------------------------------------------------- parseMediaType

struct MediaCase {
  std::string_view text;
  std::optional<std::string> type;  // nullopt: no media type
  bool paramsOk;
  Pairs params;
};

void PrintTo(const MediaCase& c, std::ostream* os) {
  *os << label(c.text);
}

class MediaTypeTest : public testing::TestWithParam<MediaCase> {};

TEST_P(MediaTypeTest, Parses) {
  const MediaCase& c = GetParam();
  std::optional<MediaType> got = parseMediaType(c.text);
  ASSERT_EQ(got.has_value(), c.type.has_value()) << "text: " << c.text;
  if (!got) return;
  EXPECT_EQ(got->type, *c.type) << "text: " << c.text;
  EXPECT_EQ(got->paramsOk, c.paramsOk) << "text: " << c.text;
  EXPECT_EQ(got->params, c.params) << "text: " << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Types, MediaTypeTest,
    testing::Values(
        MediaCase{
            "application/x-www-form-urlencoded", "application/x-www-form-urlencoded", true, {}},
        MediaCase{" \tApplication/X-WWW-Form-URLEncoded \t",
                  "application/x-www-form-urlencoded",
                  true,
                  {}},
        MediaCase{
            "multipart/form-data; boundary=----abc'()+_,-.:=?", "multipart/form-data", false, {}},
        MediaCase{"multipart/form-data; boundary=\"----abc'()+_,-./:=?\"",
                  "multipart/form-data",
                  true,
                  {{"boundary", "----abc'()+_,-./:=?"}}},
        MediaCase{"text/plain;Charset=UTF-8;Format=Flowed",
                  "text/plain",
                  true,
                  {{"charset", "UTF-8"}, {"format", "Flowed"}}},
        MediaCase{"text/plain ; charset = utf-8 ", "text/plain", true, {{"charset", "utf-8"}}},
        MediaCase{"text/plain; a=\"x \\\"y\\\\ ;z\"", "text/plain", true, {{"a", "x \"y\\ ;z"}}},
        MediaCase{"text/plain; a=\"\"", "text/plain", true, {{"a", ""}}},
        MediaCase{"text/plain;", "text/plain", true, {}},
        MediaCase{"text/plain;; a=1 ;", "text/plain", true, {{"a", "1"}}},
        // Bad parameters: the type survives, the parameters do not.
        MediaCase{"text/plain; charset", "text/plain", false, {}},
        MediaCase{"text/plain; charset=", "text/plain", false, {}},
        MediaCase{"text/plain; =x", "text/plain", false, {}},
        MediaCase{"text/plain; a=\"open", "text/plain", false, {}},
        MediaCase{"text/plain; a=\"x\\", "text/plain", false, {}},
        MediaCase{"text/plain; a=\"x\"y", "text/plain", false, {}},
        MediaCase{"text/plain; a=b c", "text/plain", false, {}},
        MediaCase{"text/plain; a=\"\x01\"", "text/plain", false, {}},
        MediaCase{"text/plain; a=1; A=2", "text/plain", false, {}},
        MediaCase{"text/plain; b=1; a=2; c=3; a=4", "text/plain", false, {}},
        MediaCase{"multipart/form-data; boundary=x; boundary=y", "multipart/form-data", false, {}},
        // No media type at all.
        MediaCase{"", std::nullopt, false, {}}, MediaCase{" \t ", std::nullopt, false, {}},
        MediaCase{"text", std::nullopt, false, {}}, MediaCase{"text/", std::nullopt, false, {}},
        MediaCase{"/plain", std::nullopt, false, {}},
        MediaCase{"text/plain extra", std::nullopt, false, {}},
        MediaCase{"text/plain/x", std::nullopt, false, {}},
        MediaCase{"te xt/plain", std::nullopt, false, {}},
        MediaCase{"text/pl\"ain\"", std::nullopt, false, {}},
        MediaCase{"; charset=utf-8", std::nullopt, false, {}}));

TEST(MediaType, ParamLookupIgnoresCase) {
  std::optional<MediaType> m = parseMediaType("multipart/form-data; BOUNDARY=abc");
  ASSERT_TRUE(m);
  ASSERT_NE(m->param("boundary"), nullptr);
  EXPECT_EQ(*m->param("Boundary"), "abc");
  EXPECT_EQ(m->param("charset"), nullptr);
}

// ---------------------------------------------------------------- MultipartParser

struct Outcome {
  State state;
  Pairs fields;
};

Pairs pairsOf(const MultipartFields& fields) {
  Pairs out;
  for (auto [name, value] : fields) out.emplace_back(name, value);
  return out;
}

// Feeds `body` in pieces of `chunk` bytes (0: all at once), then ends it.
Outcome parseBody(std::string_view body, std::string boundary = "XyZ", MultipartLimits limits = {},
                  std::size_t chunk = 0) {
  MultipartParser p(std::move(boundary), limits);
  if (chunk == 0) chunk = body.size() + 1;
  for (std::size_t i = 0; i < body.size(); i += chunk) p.feed(body.substr(i, chunk));
  State s = p.finish();
  return {s, pairsOf(p.fields())};
}

// A value full of text that almost, but never quite, forms a delimiter line, and
// that ends in a CR right before the real delimiter.
const std::string kTrickyValue =
    "a\r\n--XyZx"             // boundary followed by other text
    "\r\n--XyZ-x"             // one dash only
    "\r\n--XyZ \tq"           // padding, then text
    "\r\n--Xy\r\r\n--XyZ\rz"  // partial boundary; CR without LF after the boundary
    "--XyZ"                   // boundary without the CRLF before it
    "\r";                     // ends in CR

const std::string kBody =
    "preamble --XyZ\r\n"
    "\r\n--XyZ\r\n"
    "Content-Disposition: form-data; name=\"username\"\r\n"
    "\r\n"
    "jon\r\n"
    "--XyZ \t \r\n"
    "Content-Disposition: form-data; name=\"upload\"; filename=\"a.txt\"\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "file\r\n--XyZx bytes\r\n"
    "--XyZ\r\n"
    "content-disposition: FORM-DATA; name=tricky\r\n"
    "\r\n" +
    kTrickyValue +
    "\r\n--XyZ\r\n"
    "Content-Disposition: form-data; name=\"empty\"\r\n"
    "\r\n"
    "\r\n--XyZ\r\n"
    "Content-Disposition: form-data; name=\"username\"\r\n"
    "\r\n"
    "second\r\n"
    "--XyZ--\r\n"
    "epilogue\r\n--XyZ\r\nContent-Disposition: form-data; name=\"late\"\r\n\r\nx\r\n--XyZ--";

const Pairs kBodyFields = {
    {"username", "jon"}, {"tricky", kTrickyValue}, {"empty", ""}, {"username", "second"}};

TEST(Multipart, CollectsFieldsAndSkipsFiles) {
  Outcome o = parseBody(kBody);
  EXPECT_EQ(o.state, State::Done);
  EXPECT_EQ(o.fields, kBodyFields);
}

TEST(Multipart, DelimiterSplitAtEveryByte) {
  for (std::size_t cut = 0; cut <= kBody.size(); ++cut) {
    MultipartParser p("XyZ");
    p.feed(std::string_view(kBody).substr(0, cut));
    p.feed(std::string_view(kBody).substr(cut));
    ASSERT_EQ(p.finish(), State::Done) << "cut at " << cut << ": " << p.failure();
    ASSERT_EQ(pairsOf(p.fields()), kBodyFields) << "cut at " << cut;
  }
}

TEST(Multipart, FedOneByteAtATime) {
  Outcome o = parseBody(kBody, "XyZ", {}, 1);
  EXPECT_EQ(o.state, State::Done);
  EXPECT_EQ(o.fields, kBodyFields);
}

TEST(Multipart, DoneAtCloseDelimiterIgnoresTheRest) {
  MultipartParser p("b");
  EXPECT_EQ(p.feed("--b\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--b-"), State::More);
  EXPECT_EQ(p.feed("-"), State::Done);
  EXPECT_EQ(p.feed("\r\n--b\r\nContent-Disposition: form-data; name=c\r\n\r\n3\r\n--b--"),
            State::Done);
  EXPECT_EQ(p.finish(), State::Done);
  EXPECT_EQ(pairsOf(p.fields()), (Pairs{{"a", "1"}}));
}

TEST(Multipart, BoundaryLength) {
  std::string longest(70, 'b');
  EXPECT_EQ(parseBody("--" + longest + "\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--" +
                          longest + "--",
                      longest)
                .fields,
            (Pairs{{"a", "1"}}));
  EXPECT_EQ(MultipartParser(std::string(71, 'b')).state(), State::Failed);
  EXPECT_EQ(MultipartParser("").state(), State::Failed);
  EXPECT_EQ(MultipartParser("a\r\nb").state(), State::Failed);
}

// Which parts count as fields, by their header block.
struct PartCase {
  std::string headers;  // header lines, each with its CRLF
  Pairs want;
};

void PrintTo(const PartCase& c, std::ostream* os) {
  *os << label(c.headers);
}

class PartHeadersTest : public testing::TestWithParam<PartCase> {};

TEST_P(PartHeadersTest, Classifies) {
  const PartCase& c = GetParam();
  Outcome o = parseBody("--XyZ\r\n" + c.headers + "\r\nv\r\n--XyZ--");
  EXPECT_EQ(o.state, State::Done) << c.headers;
  EXPECT_EQ(o.fields, c.want) << c.headers;
}

INSTANTIATE_TEST_SUITE_P(
    Parts, PartHeadersTest,
    testing::Values(
        PartCase{"Content-Disposition: form-data; name=\"a\"\r\n", {{"a", "v"}}},
        PartCase{"CONTENT-DISPOSITION:Form-Data;NAME=a\r\n", {{"a", "v"}}},
        PartCase{"Content-Disposition: form-data; name=\"a\\\"b\"\r\n", {{"a\"b", "v"}}},
        PartCase{"Content-Disposition: form-data; name=\"a\"; filename=\"\"\r\n", {{"a", "v"}}},
        PartCase{"Content-Disposition: form-data;\r\n\tname=\"a\"\r\n", {{"a", "v"}}},
        PartCase{"Content-Disposition: form-data; name=a\r\nContent-Disposition: form-data; "
                 "name=b\r\n",
                 {{"a", "v"}}},
        PartCase{"Content-Disposition: form-data; name=\"a\"; filename=\"x.txt\"\r\n", {}},
        PartCase{"Content-Disposition: form-data; name=\"a\"; filename*=UTF-8''x.txt\r\n", {}},
        PartCase{"Content-Disposition: attachment; name=\"a\"\r\n", {}},
        PartCase{"Content-Disposition: form-data\r\n", {}},
        PartCase{"Content-Disposition: form-data; name=\"\"\r\n", {}},
        PartCase{"Content-Disposition: form-data; name=a; name=b\r\n", {}},
        PartCase{"Content-Disposition: form-data; name=\"a\r\n", {}},
        PartCase{"Content-Type: text/plain\r\n", {}}, PartCase{"", {}}));

TEST(Multipart, MalformedBodiesFail) {
  const std::string cd = "Content-Disposition: form-data; name=a\r\n";
  const std::vector<std::string> bodies = {
      "",
      "no delimiter at all",
      "x--XyZ\r\n" + cd + "\r\nv",     // delimiter not at a line start
      "--XyZ\n" + cd + "\r\nv",        // delimiter line without CRLF
      "--XyZ\r\n" + cd + "\r\nvalue",  // no close delimiter
      "--XyZ\r\n" + cd + "\r\nvalue\r\n--XyZ",
      "--XyZ\r\n" + cd + "\r\nvalue\r\n--XyZ-",
      "--XyZ\r\n" + cd,  // header block never ends
      "--XyZ\r\n" + cd + "no colon\r\n\r\nv\r\n--XyZ--",
      "--XyZ\r\n" + cd + ": no name\r\n\r\nv\r\n--XyZ--",
      "--XyZ\r\n" + cd + "Bad Name: x\r\n\r\nv\r\n--XyZ--",
      "--XyZ\r\n folded first\r\n" + cd + "\r\nv\r\n--XyZ--",
      "--XyZ\r\nContent-Disposition: form-data; name=a\n\nv\r\n--XyZ--",  // bare LF
      "--XyZ\r\nX: a\rb\r\n" + cd + "\r\nv\r\n--XyZ--",                   // stray CR
      "--XyZ\r\n--XyZ--",  // a delimiter where headers belong
  };
  for (const std::string& body : bodies) {
    for (std::size_t chunk : {std::size_t{0}, std::size_t{1}}) {
      EXPECT_EQ(parseBody(body, "XyZ", {}, chunk).state, State::Failed) << body;
    }
  }
}

TEST(Multipart, FailureDropsEarlierFields) {
  MultipartParser p("b");
  p.feed("--b\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--b\r\nbroken\r\n");
  EXPECT_EQ(p.state(), State::Failed);
  EXPECT_FALSE(p.failure().empty());
  EXPECT_TRUE(p.fields().empty());
}

TEST(Multipart, EmptyMultipartIsDone) {
  Outcome o = parseBody("preamble\r\n--XyZ--\r\n");
  EXPECT_EQ(o.state, State::Done);
  EXPECT_TRUE(o.fields.empty());
}

TEST(Multipart, TransportPaddingIsBounded) {
  MultipartLimits limits;
  limits.maxPadding = 4;
  auto body = [](std::string_view pad) {
    return "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--XyZ" + std::string(pad) +
           "\r\nContent-Disposition: form-data; name=b\r\n\r\n2\r\n--XyZ--";
  };
  EXPECT_EQ(parseBody(body(" \t \t"), "XyZ", limits).fields, (Pairs{{"a", "1"}, {"b", "2"}}));
  // With too much padding the line is not a delimiter but content of the part before.
  EXPECT_EQ(parseBody(body(" \t \t "), "XyZ", limits).fields,
            (Pairs{{"a", "1\r\n--XyZ \t \t \r\nContent-Disposition: form-data; name=b\r\n\r\n2"}}));
}

// The budgets, with small limits: 10 bytes of memory for files, 15 bytes in all.
struct BudgetCase {
  std::vector<std::size_t> files;  // sizes of file parts, sent before the field
  std::size_t valueSize;           // size of the value of the field "f"
  bool ok;
};

void PrintTo(const BudgetCase& c, std::ostream* os) {
  *os << "files";
  for (std::size_t size : c.files) *os << ' ' << size;
  *os << " value " << c.valueSize;
}

class BudgetTest : public testing::TestWithParam<BudgetCase> {};

TEST_P(BudgetTest, Enforced) {
  const BudgetCase& c = GetParam();
  MultipartLimits limits;
  limits.memoryBudget = 10;
  limits.valueAllowance = 5;
  std::string body;
  for (std::size_t size : c.files) {
    body += "--XyZ\r\nContent-Disposition: form-data; name=up; filename=x\r\n\r\n" +
            std::string(size, 'x') + "\r\n";
  }
  body += "--XyZ\r\nContent-Disposition: form-data; name=f\r\n\r\n" +
          std::string(c.valueSize, 'v') + "\r\n--XyZ--";
  Outcome o = parseBody(body, "XyZ", limits);
  EXPECT_EQ(o.state, c.ok ? State::Done : State::Failed);
  if (c.ok) {
    EXPECT_EQ(o.fields, (Pairs{{"f", std::string(c.valueSize, 'v')}}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Budgets, BudgetTest,
    testing::Values(
        // Name and value together: 15 fits, 16 does not.
        BudgetCase{{}, 14, true}, BudgetCase{{}, 15, false},
        // A file that fits the memory budget is held and counts in the total...
        BudgetCase{{10}, 4, true}, BudgetCase{{10}, 5, false},
        // ...a larger one is spilled and costs nothing.
        BudgetCase{{11}, 14, true}, BudgetCase{{11}, 15, false},
        // Only what is left of the memory budget is held: 6 is held, 6 more spills.
        BudgetCase{{6, 6}, 8, true}, BudgetCase{{6, 6}, 9, false},
        // Two files that both fit are both held.
        BudgetCase{{5, 5}, 4, true}, BudgetCase{{5, 5}, 5, false}));

TEST(Multipart, DefaultBudgets) {
  // A 32 MiB file is held in memory; with it the field may fill the remaining
  // 10 MiB exactly (name included) but not one byte more.
  const std::size_t mib = std::size_t{1} << 20;
  for (std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
    MultipartParser p("XyZ");
    p.feed("--XyZ\r\nContent-Disposition: form-data; name=up; filename=big\r\n\r\n");
    std::string block(mib, 'x');
    for (int i = 0; i < 32; ++i) p.feed(block);
    p.feed("\r\n--XyZ\r\nContent-Disposition: form-data; name=f\r\n\r\n");
    for (int i = 0; i < 9; ++i) p.feed(block);
    p.feed(std::string(mib - 1 + extra, 'v'));
    p.feed("\r\n--XyZ--");
    EXPECT_EQ(p.finish(), extra == 0 ? State::Done : State::Failed) << "extra " << extra;
  }
}

TEST(Multipart, PartAndHeaderLimits) {
  const std::string cd = "Content-Disposition: form-data; name=a\r\n";
  auto body = [](std::size_t parts, const std::string& headers) {
    std::string b;
    for (std::size_t i = 0; i < parts; ++i) b += "--XyZ\r\n" + headers + "\r\nv\r\n";
    return b + "--XyZ--";
  };
  MultipartLimits limits;
  limits.maxParts = 2;
  EXPECT_EQ(parseBody(body(2, cd), "XyZ", limits).state, State::Done);
  EXPECT_EQ(parseBody(body(3, cd), "XyZ", limits).state, State::Failed);

  limits = {};
  limits.maxHeaderCount = 2;
  EXPECT_EQ(parseBody(body(1, cd + "X: 1\r\n"), "XyZ", limits).state, State::Done);
  EXPECT_EQ(parseBody(body(1, cd + "X: 1\r\nY: 2\r\n"), "XyZ", limits).state, State::Failed);

  // A line of exactly the limit fits; one byte more does not.
  limits = {};
  limits.maxHeaderLine = cd.size() - 2;
  EXPECT_EQ(parseBody(body(1, cd), "XyZ", limits).state, State::Done);
  limits.maxHeaderLine = cd.size() - 3;
  EXPECT_EQ(parseBody(body(1, cd), "XyZ", limits).state, State::Failed);
  EXPECT_EQ(parseBody(body(1, cd), "XyZ", limits, 1).state, State::Failed);

  // The block counts its line ends and the closing empty line.
  limits = {};
  limits.maxHeaderBytes = cd.size() + 2;
  EXPECT_EQ(parseBody(body(1, cd), "XyZ", limits).state, State::Done);
  limits.maxHeaderBytes = cd.size() + 1;
  EXPECT_EQ(parseBody(body(1, cd), "XyZ", limits).state, State::Failed);
}

TEST(Multipart, EndlessHeaderLineFailsEarly) {
  // A header block that never ends is refused once it passes the bound, without
  // waiting for the end of the body.
  MultipartParser p("XyZ");
  p.feed("--XyZ\r\nX: ");
  std::string block(4096, 'a');
  State s = State::More;
  for (int i = 0; i < 10 && s == State::More; ++i) s = p.feed(block);
  EXPECT_EQ(s, State::Failed);
}

// ---------------------------------------------------------------- FormFields

constexpr std::string_view kUrlEncoded = "application/x-www-form-urlencoded";

// Hands `body` over as the request context does, in pieces of `chunk` bytes,
// for as long as the fields want it. Returns the bytes handed over.
std::size_t gather(FormFields& f, std::string_view body, std::size_t chunk = 16 * 1024) {
  std::size_t given = 0;
  while (f.wantsBody()) {
    if (given == body.size()) {
      f.end(false);
      break;
    }
    std::string_view piece = body.substr(given, chunk);
    given += piece.size();
    f.feed(piece);
  }
  return given;
}

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

struct HeldCase {
  const char* name;
  std::string contentType;
  std::string query;
  std::string body;
  std::size_t maxHeld;
};

TEST(FormFields, HeldSizeStaysNearTheBytesReceived) {
  const std::string tinyPairs = repeat("a&", kMaxUrlEncodedBody / 2);
  const std::string manyParts =
      repeat("--b\r\nContent-Disposition: form-data; name=a\r\n\r\n\r\n", 999) + "--b--\r\n";
  const std::string bigValue(24 << 20, 'v');
  const std::string bigPart =
      "--b\r\nContent-Disposition: form-data; name=a\r\n\r\n" + bigValue + "\r\n--b--\r\n";
  const HeldCase cases[] = {
      // Lookups scan the raw text: only its slack comes on top.
      {"10 MiB of empty URL-encoded pairs", std::string(kUrlEncoded), "", tinyPairs,
       tinyPairs.size() + tinyPairs.size() / 8},
      // The query string is viewed where the request holds it.
      {"1 MiB of empty pairs in the query", "", repeat("a&", 512 * 1024), "", 0},
      {"999 empty multipart fields", "multipart/form-data; boundary=b", "", manyParts,
       manyParts.size() / 2},
      {"one 24 MiB multipart field", "multipart/form-data; boundary=b", "", bigPart,
       bigValue.size() + bigValue.size() / 8 + 64},
  };
  for (const HeldCase& c : cases) {
    SCOPED_TRACE(c.name);
    FormFields f(c.contentType, c.query, c.body.empty());
    EXPECT_EQ(gather(f, c.body), c.body.size());
    EXPECT_FALSE(f.problem());
    EXPECT_LE(f.bytesHeld(), c.maxHeld);
    std::optional<std::string_view> a = f.find("a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->size(), c.body == bigPart ? bigValue.size() : 0);
    EXPECT_FALSE(f.find("b"));
    // Looking up holds nothing more: no value needed decoding.
    EXPECT_LE(f.bytesHeld(), c.maxHeld);
  }
}

TEST(FormFields, TooLongUrlEncodedBodyIsLeftUnreadAndHoldsNothing) {
  const std::string body = "a=1&" + std::string(kMaxUrlEncodedBody + 100000, 'x');
  FormFields f(kUrlEncoded, "b=2", false);
  EXPECT_LT(gather(f, body), body.size());
  EXPECT_FALSE(f.wantsBody());
  EXPECT_TRUE(f.problem());
  EXPECT_EQ(f.bytesHeld(), 0u);
  EXPECT_FALSE(f.find("a"));
  EXPECT_EQ(f.find("b"), "2");
}

TEST(FormFields, DecodedValuesOutliveLaterLookups) {
  FormFields f(kUrlEncoded, "q=%51%51&a=query", false);
  gather(f, "a=%41%42+c&b=%43%44%45%46%47%48%49%4A%4B%4C%4D%4E%4F%50%51%52");
  std::optional<std::string_view> a = f.find("a");
  std::optional<std::string_view> b = f.find("b");
  std::optional<std::string_view> q = f.find("q");
  ASSERT_TRUE(a && b && q);
  EXPECT_EQ(*a, "AB c");
  EXPECT_EQ(*b, "CDEFGHIJKLMNOPQR");
  EXPECT_EQ(*q, "QQ");
}

TEST(FormFields, FindIfTakesTheFirstMatchingNameOfAnySource) {
  FormFields f("multipart/form-data; boundary=b", "X=query", false);
  gather(f, "--b\r\nContent-Disposition: form-data; name=x\r\n\r\nmultipart\r\n--b--\r\n");
  EXPECT_EQ(f.findIf([](std::string_view n) { return n == "x" || n == "X"; }), "query");
  EXPECT_EQ(f.findIf([](std::string_view n) { return n == "x"; }), "multipart");
  EXPECT_FALSE(f.findIf([](std::string_view) { return false; }));
}

}  // namespace
}  // namespace latchkey::http
