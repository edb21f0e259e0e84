#include "http/multipart.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "form_support.hpp"

namespace latchkey::http {
namespace {

using namespace formtest;

using State = Feed;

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

// The ways of cutting a body into pieces that the outcome must not depend on:
// whole, one byte at a time, and in two at every position.
std::vector<std::pair<std::string, std::vector<std::string_view>>> feedings(std::string_view body) {
  std::vector<std::pair<std::string, std::vector<std::string_view>>> out;
  out.push_back({"fed whole", {body}});
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < body.size(); ++i) bytes.push_back(body.substr(i, 1));
  out.push_back({"fed byte by byte", std::move(bytes)});
  for (std::size_t cut = 0; cut <= body.size(); ++cut)
    out.push_back({"split at " + std::to_string(cut), {body.substr(0, cut), body.substr(cut)}});
  return out;
}

TEST(Multipart, CollectsFieldsAndSkipsFilesHoweverFed) {
  for (const auto& [how, pieces] : feedings(kBody)) {
    MultipartParser p("XyZ");
    for (std::string_view piece : pieces) p.feed(piece);
    ASSERT_EQ(p.finish(), State::Done) << how << ": " << p.failure();
    ASSERT_EQ(pairsOf(p.fields()), kBodyFields) << how;
  }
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

}  // namespace
}  // namespace latchkey::http
