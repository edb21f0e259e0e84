#include "http/json.hpp"

#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <optional>
#include <utility>

#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace latchkey::http {

namespace json = boost::json;

namespace {

// Bytes that stand for themselves inside a JSON string: printable ASCII other
// than the quote and the backslash.
constexpr std::array<bool, 256> makePlainTable() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}
constexpr auto kPlain = makePlainTable();

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

// ---------------------------------------------------------------------------
// JsonReader

// Where the reader is in the grammar: the state a chunk may end in, and that
// each grammar region's function returns for what comes next.
enum class JsonReader::State : std::uint8_t {
  Value,            // a value must come
  ValueOrEnd,       // after '[': a value or ']'
  KeyOrEnd,         // after '{': a member name or '}'
  Key,              // after ',' in an object: a member name
  Colon,            // after a member name
  Next,             // after a value in a container: ',' or its closing bracket
  String,           // inside a string
  Escape,           // after a backslash in a string
  Hex,              // inside the four digits of a \u escape
  AfterHigh,        // after the \u escape of a high surrogate
  AfterHighEscape,  // after a backslash that follows a high surrogate
  Utf8,             // inside a UTF-8 sequence cut by the end of a chunk
  Literal,          // inside true, false or null
  // Numbers, Minus to ExponentDigits: their text is passed on as it is read.
  Minus,           // after the sign
  Zero,            // a leading 0
  Integer,         // inside digits of the integer part
  Point,           // after the decimal point
  Fraction,        // inside the fraction's digits
  Exponent,        // after e or E
  ExponentSign,    // after the exponent's sign
  ExponentDigits,  // inside the exponent's digits
  Done,
  Failed,
};

bool JsonReader::inNumber(State s) {
  return s >= State::Minus && s <= State::ExponentDigits;
}
// A number may end here: after a digit of its integer part, its fraction or
// its exponent.
bool JsonReader::numberMayEnd(State s) {
  return s == State::Zero || s == State::Integer || s == State::Fraction ||
         s == State::ExponentDigits;
}

JsonReader::JsonReader(JsonEvents& events, std::size_t maxDepth)
    : events_(events), maxDepth_(std::min(maxDepth, kMaxBodyNesting)), state_(State::Value) {}

Feed JsonReader::status() const {
  return state_ == State::Done ? Feed::Done : state_ == State::Failed ? Feed::Failed : Feed::More;
}

bool JsonReader::stringPart(std::string_view part, bool last) {
  return key_ ? events_.keyPart(part, last) : events_.stringPart(part, last);
}

// Passes on the string text from run_ to end, if any (or the empty last part).
bool JsonReader::flushRun(const char* end, bool last) {
  if (end == run_ && !last) return true;
  return stringPart(std::string_view(run_, static_cast<std::size_t>(end - run_)), last);
}

bool JsonReader::emitCodePoint(char32_t cp) {
  char utf8[4];
  return stringPart(std::string_view(utf8, encodeUtf8(cp, utf8)), false);
}

// A \u escape's four digits are read: a high surrogate pairs with the low one
// right after it; any other surrogate stands alone and reads as U+FFFD. A high
// one is kept in high_ until what follows it is known.
bool JsonReader::unicodeUnit() {
  const char32_t unit = unit_;
  if (high_ != 0) {
    const char32_t high = std::exchange(high_, 0);
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return emitCodePoint(0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
    }
    if (!stringPart(kReplacementUtf8, false)) return false;
  }
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    high_ = unit;
    return true;
  }
  if (unit >= 0xDC00 && unit <= 0xDFFF) return stringPart(kReplacementUtf8, false);
  return emitCodePoint(unit);
}

// The next byte after a held UTF-8 beginning: it completes the character,
// continues it (Held), or breaks it, and then each held byte reads as U+FFFD,
// as it would have unheld, and c is read afresh.
JsonReader::Held JsonReader::pendingUtf8(char c) {
  utf8_[utf8Size_] = c;
  const std::string_view seq(utf8_, utf8Size_ + 1u);
  if (seq.size() == utf8Need_ && !decodeUtf8(seq).invalid) {
    run_ = ++p_;
    return stringPart(seq, false) ? Held::Resolved : Held::Refused;
  }
  if (seq.size() < utf8Need_ && utf8TruncatedLength(seq) != 0) {
    ++p_;
    ++utf8Size_;
    return Held::Still;
  }
  for (std::size_t i = 0; i < utf8Size_; ++i) {
    if (!stringPart(kReplacementUtf8, false)) return Held::Refused;
  }
  run_ = p_;
  return Held::Resolved;
}

// The chunk has ended in state s: remembers it, passing on the text of a
// string or number read so far.
Feed JsonReader::suspend(State s) {
  bool ok = true;
  if (s == State::String) {
    ok = flushRun(end_, false);
  } else if (inNumber(s) && run_ != end_) {
    ok = events_.numberPart(std::string_view(run_, static_cast<std::size_t>(end_ - run_)), false);
  }
  state_ = ok ? s : State::Failed;
  return status();
}

// Reads on from p_, which has a byte to read, in state s; returns the state
// the reading stopped in: where the chunk ended, Done, Failed, or Next when a
// value inside a container has ended. A region reads on into the next one
// while it has bytes, as far as the end of the current value; nothing loops
// back, so the calls nest no deeper than one member.
JsonReader::State JsonReader::step(State s) {
  switch (s) {
    case State::Value:
      return value();
    case State::ValueOrEnd:
      return valueOrEnd();
    case State::KeyOrEnd:
      return keyOrEnd();
    case State::Key:
      return key();
    case State::Colon:
      return colon();
    case State::Next:
      return next();
    case State::String:
      return string();
    case State::Escape:
      return escape();
    case State::Hex:
      return hex();
    case State::AfterHigh:
      return afterHigh();
    case State::AfterHighEscape:
      return afterHighEscape();
    case State::Utf8:
      return utf8();
    case State::Literal:
      return literal();
    case State::Minus:
      return minus();
    case State::Zero:
      return afterInteger();
    case State::Integer:
      return integer();
    case State::Point:
      return point();
    case State::Fraction:
      return fraction();
    case State::Exponent:
      return exponent();
    case State::ExponentSign:
      return exponentSign();
    case State::ExponentDigits:
      return exponentDigits();
    case State::Done:
    case State::Failed:
      break;
  }
  return s;
}

Feed JsonReader::feed(std::string_view chunk) {
  if (state_ == State::Done || state_ == State::Failed) return status();
  const char* const begin = chunk.data();
  end_ = begin + chunk.size();
  p_ = begin;
  run_ = begin;
  State s = state_;
  while (p_ != end_) {
    s = step(s);
    if (s == State::Done) {
      state_ = s;
      consumed_ = static_cast<std::size_t>(p_ - begin);
      return Feed::Done;
    }
    if (s == State::Failed) {
      state_ = s;
      return Feed::Failed;
    }
  }
  return suspend(s);
}

Feed JsonReader::finish() {
  if (state_ == State::Done || state_ == State::Failed) return status();
  const bool numberEnds = depth_ == 0 && numberMayEnd(state_);
  state_ = numberEnds && events_.numberPart({}, true) ? State::Done : State::Failed;
  return status();
}

bool JsonReader::skipSpace() {
  while (p_ != end_ && isSpace(*p_)) ++p_;
  return p_ != end_;
}

bool JsonReader::skipDigits() {
  while (p_ != end_ && isDigit(*p_)) ++p_;
  return p_ != end_;
}

// ---- Between tokens: values, members and the brackets around them.

JsonReader::State JsonReader::value() {
  if (!skipSpace()) return State::Value;
  return valueStart();
}

JsonReader::State JsonReader::valueOrEnd() {
  if (!skipSpace()) return State::ValueOrEnd;
  if (*p_ == ']') return closeArray();
  return valueStart();
}

// The first byte of a value tells its kind.
JsonReader::State JsonReader::valueStart() {
  const char c = *p_;
  switch (c) {
    case '{':
    case '[':
      if (depth_ == maxDepth_) return State::Failed;
      inObject_[depth_++] = c == '{';
      ++p_;
      if (c == '{') return events_.objectBegin() ? keyOrEnd() : State::Failed;
      return events_.arrayBegin() ? State::ValueOrEnd : State::Failed;
    case '"':
      key_ = false;
      run_ = ++p_;
      return string();
    case 't':
      return literalStart("rue");
    case 'f':
      return literalStart("alse");
    case 'n':
      return literalStart("ull");
    case '-':
      run_ = p_++;
      return minus();
    case '0':
      run_ = p_++;
      return afterInteger();
    default:
      if (c < '1' || c > '9') return State::Failed;
      run_ = p_++;
      return integer();
  }
}

JsonReader::State JsonReader::keyOrEnd() {
  if (!skipSpace()) return State::KeyOrEnd;
  if (*p_ == '}') return closeObject();
  return keyStart();
}

JsonReader::State JsonReader::key() {
  if (!skipSpace()) return State::Key;
  return keyStart();
}

JsonReader::State JsonReader::keyStart() {
  if (*p_ != '"') return State::Failed;
  key_ = true;
  run_ = ++p_;
  return string();
}

JsonReader::State JsonReader::colon() {
  if (!skipSpace()) return State::Colon;
  if (*p_ != ':') return State::Failed;
  ++p_;
  return value();
}

// A value has ended: the text's first value, or one inside a container.
JsonReader::State JsonReader::valueEnd() {
  return depth_ == 0 ? State::Done : State::Next;
}

JsonReader::State JsonReader::next() {
  if (!skipSpace()) return State::Next;
  switch (*p_) {
    case ',':
      ++p_;
      return inObject_[depth_ - 1] ? key() : value();
    case '}':
      return closeObject();
    case ']':
      return closeArray();
    default:
      return State::Failed;
  }
}

JsonReader::State JsonReader::closeObject() {
  if (!inObject_[depth_ - 1]) return State::Failed;
  --depth_;
  ++p_;
  return events_.objectEnd() ? valueEnd() : State::Failed;
}

JsonReader::State JsonReader::closeArray() {
  if (inObject_[depth_ - 1]) return State::Failed;
  --depth_;
  ++p_;
  return events_.arrayEnd() ? valueEnd() : State::Failed;
}

// ---- Strings: plain runs, and well-formed UTF-8 in them, are passed on as
// they stand; escapes and invalid bytes as what they decode to.

JsonReader::State JsonReader::string() {
  for (;;) {
    while (p_ != end_ && kPlain[static_cast<unsigned char>(*p_)]) ++p_;
    if (p_ == end_) return State::String;
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      if (!flushRun(p_, true)) return State::Failed;
      ++p_;
      return key_ ? colon() : valueEnd();
    }
    if (c < 0x20) return State::Failed;  // control characters must be escaped
    if (c == '\\') {
      if (!flushRun(p_, false)) return State::Failed;
      ++p_;
      return State::Escape;
    }
    if (const State s = nonAscii(); s != State::String) return s;
  }
}

// A byte of 0x80 or more inside a string: the start of a well-formed UTF-8
// character, which stays in the run; an invalid byte, passed on as U+FFFD; or
// the start of a character cut by the chunk's end, held until the next chunk
// completes or breaks it (Utf8).
JsonReader::State JsonReader::nonAscii() {
  const std::string_view rest(p_, static_cast<std::size_t>(end_ - p_));
  const DecodedRune d = decodeUtf8(rest);
  if (!d.invalid) {
    p_ += d.size;
    return State::String;
  }
  if (!flushRun(p_, false)) return State::Failed;
  if (const std::size_t need = utf8TruncatedLength(rest)) {
    utf8Size_ = static_cast<std::uint8_t>(rest.size());
    utf8Need_ = static_cast<std::uint8_t>(need);
    std::copy(rest.begin(), rest.end(), utf8_);
    p_ = end_;
    run_ = end_;
    return State::Utf8;
  }
  if (!stringPart(kReplacementUtf8, false)) return State::Failed;
  run_ = ++p_;
  return State::String;
}

JsonReader::State JsonReader::utf8() {
  for (;;) {
    const Held h = pendingUtf8(*p_);
    if (h == Held::Refused) return State::Failed;
    if (h == Held::Resolved) return State::String;
    if (p_ == end_) return State::Utf8;
  }
}

JsonReader::State JsonReader::escape() {
  char simple = 0;
  switch (*p_) {
    case '"':
    case '\\':
    case '/':
      simple = *p_;
      break;
    case 'b':
      simple = '\b';
      break;
    case 'f':
      simple = '\f';
      break;
    case 'n':
      simple = '\n';
      break;
    case 'r':
      simple = '\r';
      break;
    case 't':
      simple = '\t';
      break;
    case 'u':
      return unicodeEscapeStart();
    default:
      return State::Failed;
  }
  ++p_;
  if (!stringPart(std::string_view(&simple, 1), false)) return State::Failed;
  run_ = p_;
  return State::String;
}

JsonReader::State JsonReader::unicodeEscapeStart() {
  ++p_;
  hexDigits_ = 0;
  unit_ = 0;
  return State::Hex;
}

JsonReader::State JsonReader::hex() {
  while (hexDigits_ < 4) {
    if (p_ == end_) return State::Hex;
    const int h = hexValue(*p_);
    if (h < 0) return State::Failed;
    ++p_;
    unit_ = unit_ << 4 | static_cast<char32_t>(h);
    ++hexDigits_;
  }
  if (!unicodeUnit()) return State::Failed;
  if (high_ != 0) return State::AfterHigh;
  run_ = p_;
  return State::String;
}

// After the escape of a high surrogate: only a \u escape right after it can
// be its low half.
JsonReader::State JsonReader::afterHigh() {
  if (*p_ == '\\') {
    ++p_;
    return State::AfterHighEscape;
  }
  high_ = 0;
  if (!stringPart(kReplacementUtf8, false)) return State::Failed;
  run_ = p_;
  return State::String;
}

JsonReader::State JsonReader::afterHighEscape() {
  if (*p_ == 'u') return unicodeEscapeStart();
  high_ = 0;
  if (!stringPart(kReplacementUtf8, false)) return State::Failed;
  return State::Escape;
}

// ---- true, false and null: literal_ holds the letters still to come.

JsonReader::State JsonReader::literalStart(const char* rest) {
  literal_ = rest;
  ++p_;
  return literal();
}

JsonReader::State JsonReader::literal() {
  while (*literal_ != '\0') {
    if (p_ == end_) return State::Literal;
    if (*p_ != *literal_) return State::Failed;
    ++p_;
    ++literal_;
  }
  // Told apart by their last two letters: "ue", "se" and "ll".
  const bool ok = literal_[-1] == 'l' ? events_.null() : events_.boolean(literal_[-2] == 'u');
  return ok ? valueEnd() : State::Failed;
}

// ---- Numbers: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?, their
// text passed on from run_. Each part reads on into the next while the chunk
// lasts.

JsonReader::State JsonReader::minus() {
  if (p_ == end_) return State::Minus;
  if (*p_ == '0') {
    ++p_;
    return afterInteger();
  }
  if (*p_ < '1' || *p_ > '9') return State::Failed;
  ++p_;
  return integer();
}

JsonReader::State JsonReader::integer() {
  if (!skipDigits()) return State::Integer;
  return afterInteger();
}

// After the integer part: a fraction, an exponent, or the number's end.
JsonReader::State JsonReader::afterInteger() {
  if (p_ == end_) return State::Zero;
  if (*p_ == '.') {
    ++p_;
    return point();
  }
  if (*p_ == 'e' || *p_ == 'E') {
    ++p_;
    return exponent();
  }
  return numberEnd();
}

JsonReader::State JsonReader::point() {
  if (p_ == end_) return State::Point;
  if (!isDigit(*p_)) return State::Failed;
  ++p_;
  return fraction();
}

JsonReader::State JsonReader::fraction() {
  if (!skipDigits()) return State::Fraction;
  if (*p_ == 'e' || *p_ == 'E') {
    ++p_;
    return exponent();
  }
  return numberEnd();
}

JsonReader::State JsonReader::exponent() {
  if (p_ == end_) return State::Exponent;
  if (*p_ == '+' || *p_ == '-') ++p_;
  return exponentSign();
}

JsonReader::State JsonReader::exponentSign() {
  if (p_ == end_) return State::ExponentSign;
  if (!isDigit(*p_)) return State::Failed;
  ++p_;
  return exponentDigits();
}

JsonReader::State JsonReader::exponentDigits() {
  if (!skipDigits()) return State::ExponentDigits;
  return numberEnd();
}

JsonReader::State JsonReader::numberEnd() {
  const std::string_view text(run_, static_cast<std::size_t>(p_ - run_));
  return events_.numberPart(text, true) ? valueEnd() : State::Failed;
}

// ---------------------------------------------------------------------------
// Numbers

bool jsonNumberToDouble(std::string_view text, double& out) {
  const char* p = text.data();
  const char* const end = p + text.size();
  const bool negative = p != end && *p == '-';
  if (negative) ++p;
  const char* const intBegin = p;
  while (p != end && isDigit(*p)) ++p;
  const char* const intEnd = p;
  const char* fracBegin = p;
  const char* fracEnd = p;
  if (p != end && *p == '.') {
    fracBegin = ++p;
    while (p != end && isDigit(*p)) ++p;
    fracEnd = p;
  }
  std::int64_t exponent = 0;
  if (p != end) {  // 'e' or 'E'
    ++p;
    bool negativeExponent = false;
    if (*p == '+' || *p == '-') negativeExponent = *p++ == '-';
    // Saturates: far beyond any double's range, the exact size is moot.
    for (; p != end; ++p) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (*p - '0');
    }
    if (negativeExponent) exponent = -exponent;
  }

  // Integers of up to 15 digits are exact in a double: skip the general path.
  const auto intDigits = static_cast<std::size_t>(intEnd - intBegin);
  if (fracBegin == fracEnd && intEnd == end && intDigits <= 15) {
    std::uint64_t v = 0;
    for (const char* q = intBegin; q != intEnd; ++q) v = v * 10 + static_cast<unsigned>(*q - '0');
    const double d = static_cast<double>(v);
    out = negative ? -d : d;
    return true;
  }

  double d = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), end, d);
  if (ec == std::errc::result_out_of_range) {
    // Out of range is either beyond the largest double or below the
    // smallest: tell them apart by the decimal exponent of the leading digit.
    std::int64_t magnitude = exponent;
    if (!(intDigits == 1 && *intBegin == '0')) {
      magnitude += static_cast<std::int64_t>(intDigits);
    } else {
      const char* q = fracBegin;
      while (q != fracEnd && *q == '0') ++q;
      magnitude -= q - fracBegin;
    }
    if (magnitude > 0) return false;  // too large for a double
    d = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != end) {
    return false;
  }
  out = d;
  return true;
}

// ---------------------------------------------------------------------------
// JsonDocumentReader

namespace {

// Puts what the reader reports on a value stack, counting each level's
// elements for it.
class DocumentEvents final : public JsonEvents {
 public:
  explicit DocumentEvents(json::value_stack& stack) : stack_(stack) {}

  bool objectBegin() override { return open(); }
  bool arrayBegin() override { return open(); }
  bool objectEnd() override {
    stack_.push_object(counts_[--depth_]);
    return added();
  }
  bool arrayEnd() override {
    stack_.push_array(counts_[--depth_]);
    return added();
  }
  bool keyPart(std::string_view part, bool last) override {
    if (last) {
      stack_.push_key(part);
    } else {
      stack_.push_chars(part);
    }
    return true;
  }
  bool stringPart(std::string_view part, bool last) override {
    if (!last) {
      stack_.push_chars(part);
      return true;
    }
    stack_.push_string(part);
    return added();
  }
  bool numberPart(std::string_view text, bool last) override {
    if (!last || !number_.empty()) number_.append(text);
    if (!last) return true;
    double d = 0;
    if (!jsonNumberToDouble(number_.empty() ? text : std::string_view(number_), d)) return false;
    number_.clear();
    stack_.push_double(d);
    return added();
  }
  bool boolean(bool value) override {
    stack_.push_bool(value);
    return added();
  }
  bool null() override {
    stack_.push_null();
    return added();
  }

 private:
  bool open() {
    counts_[depth_++] = 0;
    return true;
  }
  bool added() {
    if (depth_ > 0) ++counts_[depth_ - 1];
    return true;
  }

  json::value_stack& stack_;
  std::array<std::size_t, JsonDocumentReader::kMaxDepth> counts_;
  std::size_t depth_ = 0;
  std::string number_;  // a number's text, when it comes in parts
};

// Follows what the reader reports without keeping it: only the outer
// object's member `name` and its value, if that is a short string. Numbers
// are converted, and fail, as DocumentEvents converts them.
class MemberScanEvents final : public JsonEvents {
 public:
  MemberScanEvents(std::string_view name, ScannedString& out) : name_(name), out_(out) {}

  bool objectBegin() override { return open(); }
  bool arrayBegin() override { return open(); }
  bool objectEnd() override { return close(); }
  bool arrayEnd() override { return close(); }
  bool keyPart(std::string_view part, bool last) override {
    if (depth_ != 1) return true;
    if (keyMatches_ && keyBytes_ + part.size() <= name_.size() &&
        name_.substr(keyBytes_, part.size()) == part) {
      keyBytes_ += part.size();
    } else {
      keyMatches_ = false;
    }
    if (last) {
      // The value that follows is this member's: it replaces an earlier one.
      wanted_ = keyMatches_ && keyBytes_ == name_.size();
      if (wanted_) out_.found = false, out_.size = 0, valueFits_ = true;
      keyMatches_ = true;
      keyBytes_ = 0;
    }
    return true;
  }
  bool stringPart(std::string_view part, bool last) override {
    if (wanted_ && depth_ == 1) {
      if (valueFits_ && out_.size + part.size() <= ScannedString::kMaxSize) {
        std::memcpy(out_.chars + out_.size, part.data(), part.size());
        out_.size += part.size();
      } else {
        valueFits_ = false;
      }
      if (last) {
        out_.found = valueFits_;
        if (!valueFits_) out_.size = 0;
        wanted_ = false;
      }
    }
    return true;
  }
  bool numberPart(std::string_view text, bool last) override {
    valueRead();
    if (!last || !number_.empty()) number_.append(text);
    if (!last) return true;
    double d = 0;
    const bool ok = jsonNumberToDouble(number_.empty() ? text : std::string_view(number_), d);
    number_.clear();
    return ok;
  }
  bool boolean(bool) override { return valueRead(); }
  bool null() override { return valueRead(); }

 private:
  bool open() {
    valueRead();
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  // A value of another kind than a string: the member it belongs to, if it
  // is the wanted one, holds no string.
  bool valueRead() {
    if (depth_ == 1) wanted_ = false;
    return true;
  }

  std::string_view name_;
  ScannedString& out_;
  std::size_t depth_ = 0;
  // The member name being read still matches name_ in its first keyBytes_ bytes.
  bool keyMatches_ = true;
  std::size_t keyBytes_ = 0;
  // The value being read belongs to the wanted member.
  bool wanted_ = false;
  bool valueFits_ = true;
  std::string number_;  // a number's text, when it comes in parts
};

// Where a whole text's first value starts once leading whitespace is skipped,
// if it begins as an object (or, with nullAllowed, as null); npos otherwise.
std::size_t valueStart(std::string_view text, bool nullAllowed) {
  std::size_t start = 0;
  while (start < text.size() && isSpace(text[start])) ++start;
  if (start == text.size() || !(text[start] == '{' || (nullAllowed && text[start] == 'n')))
    return std::string_view::npos;
  return start;
}

bool onlySpace(std::string_view rest) {
  for (char c : rest)
    if (!isSpace(c)) return false;
  return true;
}

}  // namespace

bool scanJsonObject(std::string_view text, std::string_view name, ScannedString& out) {
  out = ScannedString{};
  const std::size_t start = valueStart(text, false);
  if (start == std::string_view::npos) return false;
  MemberScanEvents events(name, out);
  JsonReader reader(events, JsonDocumentReader::kMaxDepth);
  if (reader.feed(text.substr(start)) != Feed::Done) return false;
  return onlySpace(text.substr(start + reader.consumed()));
}

JsonDocumentReader::JsonDocumentReader(json::storage_ptr storage)
    : storage_(std::move(storage)), stack_(json::storage_ptr(), scratch_, sizeof scratch_) {}

bool JsonDocumentReader::object(std::string_view text, json::object& out) {
  return read(text, false, true, out);
}

bool JsonDocumentReader::objectOrNull(std::string_view text, json::object& out) {
  return read(text, true, false, out);
}

bool JsonDocumentReader::read(std::string_view text, bool nullAllowed, bool wholeText,
                              json::object& out) {
  const std::size_t start = valueStart(text, nullAllowed);
  if (start == std::string_view::npos) return false;

  stack_.reset(storage_);
  DocumentEvents events(stack_);
  JsonReader reader(events, kMaxDepth);
  if (reader.feed(text.substr(start)) != Feed::Done) return false;
  if (wholeText && !onlySpace(text.substr(start + reader.consumed()))) return false;
  json::value v = stack_.release();
  if (v.is_null()) {
    out.clear();
  } else {
    out = std::move(v.get_object());
  }
  return true;
}

}  // namespace latchkey::http
