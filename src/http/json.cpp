#include "http/json.hpp"

#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <utility>

#include "http/utf8.hpp"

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
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// JsonReader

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
  Minus,            // number: after the sign
  Zero,             // number: a leading 0
  Integer,          // number: inside digits of the integer part
  Point,            // number: after the decimal point
  Fraction,         // number: inside the fraction's digits
  Exponent,         // number: after e or E
  ExponentSign,     // number: after the exponent's sign
  ExponentDigits,   // number: inside the exponent's digits
  Done,
  Failed,
};

JsonReader::JsonReader(JsonEvents& events, std::size_t maxDepth)
    : events_(events), maxDepth_(std::min(maxDepth, kMaxJsonDepth)), state_(State::Value) {}

JsonReader::Status JsonReader::status() const {
  return state_ == State::Done     ? Status::Done
         : state_ == State::Failed ? Status::Failed
                                   : Status::More;
}

bool JsonReader::beginValue(char c) {
  switch (c) {
    case '{':
    case '[':
      if (depth_ == maxDepth_) return false;
      inObject_[depth_++] = c == '{';
      state_ = c == '{' ? State::KeyOrEnd : State::ValueOrEnd;
      ++p_;
      return c == '{' ? events_.objectBegin() : events_.arrayBegin();
    case '"':
      key_ = false;
      state_ = State::String;
      run_ = ++p_;
      return true;
    case 't':
    case 'f':
    case 'n':
      literal_ = c == 't' ? "rue" : c == 'f' ? "alse" : "ull";
      state_ = State::Literal;
      ++p_;
      return true;
    case '-':
      state_ = State::Minus;
      break;
    case '0':
      state_ = State::Zero;
      break;
    default:
      if (c < '1' || c > '9') return false;
      state_ = State::Integer;
      break;
  }
  run_ = p_++;
  return true;
}

bool JsonReader::endValue() {
  state_ = depth_ == 0 ? State::Done : State::Next;
  return true;
}

bool JsonReader::closeContainer(bool object) {
  if (inObject_[depth_ - 1] != object) return false;
  --depth_;
  ++p_;
  if (!(object ? events_.objectEnd() : events_.arrayEnd())) return false;
  return endValue();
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

// A \u escape's four digits are read: pair a high surrogate with the low one
// right after it; any other surrogate stands alone and reads as U+FFFD.
bool JsonReader::unicodeUnit() {
  const char32_t unit = unit_;
  state_ = State::String;
  if (high_ != 0) {
    const char32_t high = std::exchange(high_, 0);
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return emitCodePoint(0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
    }
    if (!stringPart(kReplacementUtf8, false)) return false;
  }
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    high_ = unit;
    state_ = State::AfterHigh;
    return true;
  }
  if (unit >= 0xDC00 && unit <= 0xDFFF) return stringPart(kReplacementUtf8, false);
  return emitCodePoint(unit);
}

// Reads string text from p_ up to its closing quote, a backslash or end.
// Plain runs, and well-formed UTF-8 in them, are passed on as they stand.
bool JsonReader::string(const char* end) {
  for (;;) {
    while (p_ != end && kPlain[static_cast<unsigned char>(*p_)]) ++p_;
    if (p_ == end) return true;
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      if (!flushRun(p_, true)) return false;
      ++p_;
      if (key_) {
        state_ = State::Colon;
        return true;
      }
      return endValue();
    }
    if (c < 0x20) return false;  // control characters must be escaped
    if (c == '\\') {
      if (!flushRun(p_, false)) return false;
      ++p_;
      state_ = State::Escape;
      return true;
    }
    const std::string_view rest(p_, static_cast<std::size_t>(end - p_));
    const DecodedRune d = decodeUtf8(rest);
    if (!d.invalid) {
      p_ += d.size;
      continue;
    }
    if (!flushRun(p_, false)) return false;
    if (const std::size_t need = utf8TruncatedLength(rest)) {
      // Cut by the chunk's end: held until the next chunk completes or breaks it.
      utf8Size_ = static_cast<std::uint8_t>(rest.size());
      utf8Need_ = static_cast<std::uint8_t>(need);
      std::copy(rest.begin(), rest.end(), utf8_);
      p_ = end;
      state_ = State::Utf8;
      return true;
    }
    if (!stringPart(kReplacementUtf8, false)) return false;
    run_ = ++p_;
  }
}

// The next byte after a held UTF-8 beginning: it completes the character,
// continues it, or breaks it, and then each held byte reads as U+FFFD, as it
// would have unheld, and c is read afresh.
bool JsonReader::pendingUtf8(char c) {
  utf8_[utf8Size_] = c;
  const std::string_view seq(utf8_, utf8Size_ + 1u);
  if (seq.size() == utf8Need_ && !decodeUtf8(seq).invalid) {
    ++p_;
    run_ = p_;
    state_ = State::String;
    return stringPart(seq, false);
  }
  if (seq.size() < utf8Need_ && utf8TruncatedLength(seq) != 0) {
    ++p_;
    ++utf8Size_;
    return true;
  }
  for (std::size_t i = 0; i < utf8Size_; ++i) {
    if (!stringPart(kReplacementUtf8, false)) return false;
  }
  run_ = p_;
  state_ = State::String;
  return true;
}

bool JsonReader::endNumber(const char* at) {
  if (!events_.numberPart(std::string_view(run_, static_cast<std::size_t>(at - run_)), true))
    return false;
  return endValue();
}

JsonReader::Status JsonReader::feed(std::string_view chunk) {
  if (state_ == State::Done || state_ == State::Failed) return status();
  const char* const begin = chunk.data();
  const char* const end = begin + chunk.size();
  p_ = begin;
  run_ = begin;
  auto fail = [&] {
    state_ = State::Failed;
    return Status::Failed;
  };
  while (p_ != end && state_ != State::Done) {
    const char c = *p_;
    bool ok = true;
    switch (state_) {
      case State::Value:
        ok = isSpace(c) ? (++p_, true) : beginValue(c);
        break;
      case State::ValueOrEnd:
        ok = isSpace(c) ? (++p_, true) : c == ']' ? closeContainer(false) : beginValue(c);
        break;
      case State::KeyOrEnd:
      case State::Key:
        if (isSpace(c)) {
          ++p_;
        } else if (c == '"') {
          key_ = true;
          state_ = State::String;
          run_ = ++p_;
        } else {
          ok = c == '}' && state_ == State::KeyOrEnd && closeContainer(true);
        }
        break;
      case State::Colon:
        if (isSpace(c)) {
          ++p_;
        } else {
          ok = c == ':';
          state_ = State::Value;
          ++p_;
        }
        break;
      case State::Next:
        if (isSpace(c)) {
          ++p_;
        } else if (c == ',') {
          state_ = inObject_[depth_ - 1] ? State::Key : State::Value;
          ++p_;
        } else {
          ok = (c == '}' || c == ']') && closeContainer(c == '}');
        }
        break;
      case State::String:
        ok = string(end);
        break;
      case State::Escape: {
        char simple = 0;
        switch (c) {
          case '"':
          case '\\':
          case '/':
            simple = c;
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
            break;
          default:
            return fail();
        }
        ++p_;
        if (simple != 0) {
          ok = stringPart(std::string_view(&simple, 1), false);
          state_ = State::String;
          run_ = p_;
        } else {
          state_ = State::Hex;
          hexDigits_ = 0;
          unit_ = 0;
        }
        break;
      }
      case State::Hex: {
        const int h = hexValue(c);
        if (h < 0) return fail();
        ++p_;
        unit_ = unit_ << 4 | static_cast<char32_t>(h);
        if (++hexDigits_ == 4) {
          ok = unicodeUnit();
          run_ = p_;
        }
        break;
      }
      case State::AfterHigh:
        if (c == '\\') {
          ++p_;
          state_ = State::AfterHighEscape;
        } else {
          high_ = 0;
          ok = stringPart(kReplacementUtf8, false);
          state_ = State::String;
          run_ = p_;
        }
        break;
      case State::AfterHighEscape:
        if (c == 'u') {
          ++p_;
          state_ = State::Hex;
          hexDigits_ = 0;
          unit_ = 0;
        } else {
          high_ = 0;
          ok = stringPart(kReplacementUtf8, false);
          state_ = State::Escape;
        }
        break;
      case State::Utf8:
        ok = pendingUtf8(c);
        break;
      case State::Literal:
        if (c != *literal_) return fail();
        ++p_;
        if (*++literal_ == '\0') {
          const char kind = literal_[-1];  // the last letter: 'e' of true and false, 'l' of null
          ok = kind == 'l' ? events_.null() : events_.boolean(literal_[-2] == 'u');
          ok = ok && endValue();
        }
        break;
      case State::Minus:
        if (c == '0') {
          state_ = State::Zero;
        } else if (c >= '1' && c <= '9') {
          state_ = State::Integer;
        } else {
          return fail();
        }
        ++p_;
        break;
      case State::Zero:
      case State::Integer:
        if (state_ == State::Integer) {
          while (p_ != end && isDigit(*p_)) ++p_;
          if (p_ == end) break;
        }
        if (*p_ == '.') {
          state_ = State::Point;
          ++p_;
        } else if (*p_ == 'e' || *p_ == 'E') {
          state_ = State::Exponent;
          ++p_;
        } else {
          ok = endNumber(p_);
        }
        break;
      case State::Point:
        if (!isDigit(c)) return fail();
        state_ = State::Fraction;
        ++p_;
        break;
      case State::Fraction:
        while (p_ != end && isDigit(*p_)) ++p_;
        if (p_ == end) break;
        if (*p_ == 'e' || *p_ == 'E') {
          state_ = State::Exponent;
          ++p_;
        } else {
          ok = endNumber(p_);
        }
        break;
      case State::Exponent:
        if (c == '+' || c == '-') {
          state_ = State::ExponentSign;
        } else if (isDigit(c)) {
          state_ = State::ExponentDigits;
        } else {
          return fail();
        }
        ++p_;
        break;
      case State::ExponentSign:
        if (!isDigit(c)) return fail();
        state_ = State::ExponentDigits;
        ++p_;
        break;
      case State::ExponentDigits:
        while (p_ != end && isDigit(*p_)) ++p_;
        if (p_ != end) ok = endNumber(p_);
        break;
      case State::Done:
      case State::Failed:
        break;
    }
    if (!ok) return fail();
  }
  consumed_ = static_cast<std::size_t>(p_ - begin);
  if (state_ == State::Done) return Status::Done;
  // The chunk has ended inside a string or number: pass on what it held.
  bool ok = true;
  switch (state_) {
    case State::String:
      ok = flushRun(end, false);
      break;
    case State::Minus:
    case State::Zero:
    case State::Integer:
    case State::Point:
    case State::Fraction:
    case State::Exponent:
    case State::ExponentSign:
    case State::ExponentDigits:
      ok = run_ == end ||
           events_.numberPart(std::string_view(run_, static_cast<std::size_t>(end - run_)), false);
      break;
    default:
      break;
  }
  return ok ? Status::More : fail();
}

JsonReader::Status JsonReader::finish() {
  if (state_ == State::Done || state_ == State::Failed) return status();
  const bool numberEnds =
      depth_ == 0 && (state_ == State::Zero || state_ == State::Integer ||
                      state_ == State::Fraction || state_ == State::ExponentDigits);
  if (numberEnds && events_.numberPart({}, true)) {
    state_ = State::Done;
  } else {
    state_ = State::Failed;
  }
  return status();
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

}  // namespace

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
  std::size_t start = 0;
  while (start < text.size() && isSpace(text[start])) ++start;
  if (start == text.size() || !(text[start] == '{' || (nullAllowed && text[start] == 'n')))
    return false;

  stack_.reset(storage_);
  DocumentEvents events(stack_);
  JsonReader reader(events, kMaxDepth);
  if (reader.feed(text.substr(start)) != JsonReader::Status::Done) return false;
  if (wholeText) {
    for (char c : text.substr(start + reader.consumed())) {
      if (!isSpace(c)) return false;
    }
  }
  json::value v = stack_.release();
  if (v.is_null()) {
    out.clear();
  } else {
    out = std::move(v.get_object());
  }
  return true;
}

}  // namespace latchkey::http
