/*
 * Runs pumpString over a table of bodies and checks the returned state, the bytes the consumer was
 * fed and the calls to finish() and fail(). A StringBody supplies the body, cut into pieces,
 * broken off or made to wait as the case says, while a Recorder takes it and counts. Each case
 * builds a fresh pair, so nothing carries over.
 */
#include "http/body_pump.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "string_body.hpp"

namespace latchkey::http {
namespace {

using namespace bodytest;

// Keeps what it is fed; settles Done once it has `doneAt` bytes, Failed at a
// '!' byte.
struct Recorder {
  std::size_t doneAt = StringBody::kNever;
  std::string fed;
  int finishes = 0;
  int failures = 0;

  Feed feed(std::string_view chunk) {
    // Appended before the '!' check, so a failing chunk still counts as fed: "ab!cd" leaves 5
    // bytes here.
    fed.append(chunk);
    if (chunk.find('!') != std::string_view::npos) return Feed::Failed;
    return fed.size() >= doneAt ? Feed::Done : Feed::More;
  }
  Feed finish() {
    ++finishes;
    return Feed::Done;
  }
  void fail() { ++failures; }
};

struct PumpCase {
  const char* label;
  std::string body;
  std::size_t piece;       // the most bytes each read gives
  std::size_t breakAfter;  // the body breaks off after this many bytes
  // A piece that would pass the limit is withheld whole: with pieces of 10 and a limit of 95, nine
  // are fed, giving 90 bytes.
  std::size_t limit;
  std::size_t doneAt;
  bool waits;  // nothing has arrived without waiting
  Feed result;
  std::size_t fed;  // bytes the consumer saw
  // 1 only when the body ends normally; when the consumer itself settles early, both this and
  // failures stay 0.
  int finishes;
  int failures;
};

TEST(BodyPump, FeedsTheConsumerUntilItSettlesOrTheBodyEndsBreaksOrRunsLong) {
  constexpr auto kNever = StringBody::kNever;
  const std::string body(100, 'b');
  const std::vector<PumpCase> cases = {
      {"whole body, then finish", body, kNever, kNever, 1000, kNever, false, Feed::Done, 100, 1, 0},
      {"in pieces, waiting for each", body, 7, kNever, 1000, kNever, true, Feed::Done, 100, 1, 0},
      {"exactly at the limit", body, 10, kNever, 100, kNever, false, Feed::Done, 100, 1, 0},
      {"past the limit: no more is fed", body, 10, kNever, 95, kNever, false, Feed::Failed, 90, 0,
       1},
      {"broken off", body, 10, 35, 1000, kNever, false, Feed::Failed, 35, 0, 1},
      {"done early: the rest stays unread", body, 10, kNever, 1000, 20, false, Feed::Done, 20, 0,
       0},
      {"the consumer fails", "ab!cd", kNever, kNever, 1000, kNever, false, Feed::Failed, 5, 0, 0},
      {"an empty body", "", kNever, kNever, 1000, kNever, false, Feed::Done, 0, 1, 0},
  };
  for (const PumpCase& c : cases) {
    SCOPED_TRACE(c.label);
    StringBody source(c.body, c.piece, c.breakAfter, c.waits);
    Recorder r;
    r.doneAt = c.doneAt;
    EXPECT_EQ(pumpString(source, c.body.size(), r, c.limit), c.result);
    EXPECT_EQ(r.fed, c.body.substr(0, c.fed));
    EXPECT_EQ(r.finishes, c.finishes);
    EXPECT_EQ(r.failures, c.failures);
  }
}

}  // namespace
}  // namespace latchkey::http
