// The one JSON (RFC 8259) reader: a streaming reader that reports what it
// reads as events, used by the body binder; on top of it a document reader
// that builds Boost.JSON values, used for token headers and claims, and a scan
// that builds nothing, used for a token header before its signature is checked.
//
// It is written here rather than taken from Boost.JSON's parser because, in
// Boost 1.81, that parser rounds many decimal numbers imprecisely (off by one
// unit in the last place), which would flip checks of `sub` and `exp` on
// inputs such as 0.9999999999999999; it refuses two things the grammar allows:
// \u escapes of lone surrogates and numbers whose exponent does not fit an
// int (1e99999999999); and it either refuses invalid UTF-8 or passes it on
// raw, where a string's invalid bytes are to read as U+FFFD, as here.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value_stack.hpp>

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/body_limits.hpp"
#include "http/feed.hpp"

namespace latchkey::http {

// What JsonReader reports, in document order. Member names and string values
// arrive decoded (escapes resolved, each byte that is not well-formed UTF-8 as
// U+FFFD), numbers as their text; either may come in several parts, the last
// one flagged (it may be empty). Returning false stops the reading: it fails.
class JsonEvents {
 public:
  virtual bool objectBegin() = 0;
  virtual bool objectEnd() = 0;
  virtual bool arrayBegin() = 0;
  virtual bool arrayEnd() = 0;
  virtual bool keyPart(std::string_view part, bool last) = 0;
  virtual bool stringPart(std::string_view part, bool last) = 0;
  virtual bool numberPart(std::string_view text, bool last) = 0;
  virtual bool boolean(bool value) = 0;
  virtual bool null() = 0;

 protected:
  ~JsonEvents() = default;
};

// Reads the first JSON value of a text fed in chunks, leading whitespace
// skipped, and stops where it ends. The result does not depend on how the text
// is cut. Its state has a fixed size, whatever it reads: a string or number is
// passed on as it goes, never held.
class JsonReader {
 public:
  // Nesting of arrays and objects beyond maxDepth levels (the outermost one
  // counts) fails; maxDepth is at most kMaxBodyNesting.
  JsonReader(JsonEvents& events, std::size_t maxDepth);

  // Reads the next bytes. Done as soon as the first value has ended; then
  // consumed() tells how many bytes of this chunk it took.
  Feed feed(std::string_view chunk);
  // Tells the reader the text has ended: a number at the top level ends here.
  Feed finish();
  Feed status() const;
  std::size_t consumed() const { return consumed_; }

 private:
  // Where the reader is in the grammar (json.cpp lists them).
  enum class State : std::uint8_t;
  enum class Held { Still, Resolved, Refused };

  static bool inNumber(State s);
  static bool numberMayEnd(State s);

  State step(State s);
  Feed suspend(State s);
  bool skipSpace();
  bool skipDigits();
  // The grammar, a function per region: each reads on from p_ and returns
  // the state the reading stopped in (see step).
  State value();
  State valueOrEnd();
  State valueStart();
  State keyOrEnd();
  State key();
  State keyStart();
  State colon();
  State valueEnd();
  State next();
  State closeObject();
  State closeArray();
  State string();
  State nonAscii();
  State utf8();
  State escape();
  State unicodeEscapeStart();
  State hex();
  State afterHigh();
  State afterHighEscape();
  State literalStart(const char* rest);
  State literal();
  State minus();
  State integer();
  State afterInteger();
  State point();
  State fraction();
  State exponent();
  State exponentSign();
  State exponentDigits();
  State numberEnd();

  bool stringPart(std::string_view part, bool last);
  bool flushRun(const char* end, bool last);
  bool unicodeUnit();
  bool emitCodePoint(char32_t cp);
  Held pendingUtf8(char c);

  JsonEvents& events_;
  std::size_t maxDepth_;
  std::size_t depth_ = 0;
  std::bitset<kMaxBodyNesting> inObject_;  // whether each open level is an object
  State state_;
  bool key_ = false;               // the string being read is a member name
  const char* literal_ = nullptr;  // the rest of true, false or null
  std::uint8_t hexDigits_ = 0;     // \u digits read so far
  char32_t unit_ = 0;              // the \u unit being read
  char32_t high_ = 0;              // a high surrogate waiting for its low half
  char utf8_[4] = {};              // a UTF-8 sequence cut by the end of a chunk
  std::uint8_t utf8Size_ = 0;
  std::uint8_t utf8Need_ = 0;
  const char* end_ = nullptr;  // the end of the current chunk
  const char* p_ = nullptr;    // reading position in the current chunk
  const char* run_ = nullptr;  // start of the string or number text not yet passed on
  std::size_t consumed_ = 0;
};

// Builds Boost.JSON objects from whole texts on a given storage. Every number
// becomes a double, correctly rounded; one beyond the double's range fails,
// one below its smallest reads as zero. Of duplicate member names the last
// counts. Nesting is capped at kMaxDepth levels. Memory exhaustion
// propagates as std::bad_alloc.
class JsonDocumentReader {
 public:
  static constexpr std::size_t kMaxDepth = 64;

  explicit JsonDocumentReader(boost::json::storage_ptr storage = {});

  // A JSON object and nothing after it but whitespace.
  bool object(std::string_view text, boost::json::object& out);
  // A first value that is an object, or null (read as an empty object); the
  // text after it is not read.
  bool objectOrNull(std::string_view text, boost::json::object& out);

 private:
  bool read(std::string_view text, bool nullAllowed, bool wholeText, boost::json::object& out);

  boost::json::storage_ptr storage_;
  // The stack's scratch space, inside the reader while the texts are small.
  alignas(std::max_align_t) unsigned char scratch_[1024];
  boost::json::value_stack stack_;
};

// A member's string value, as scanJsonObject finds it: the decoded text when
// it is a string of at most kMaxSize bytes.
struct ScannedString {
  static constexpr std::size_t kMaxSize = 16;
  bool found = false;
  char chars[kMaxSize];
  std::size_t size = 0;
  std::string_view view() const { return {chars, size}; }
};

// Reads a whole text as JsonDocumentReader::object() would, with the same
// verdict, but builds nothing: its memory stays fixed whatever the text holds.
// `out` gets the last member of the outer object named `name` (compared byte
// for byte, once decoded) if that member's value is a short string (see
// ScannedString); otherwise out.found is false.
bool scanJsonObject(std::string_view text, std::string_view name, ScannedString& out);

// Sets out to the double nearest a grammatical JSON number's text; false
// beyond the double range.
bool jsonNumberToDouble(std::string_view text, double& out);

}  // namespace latchkey::http
