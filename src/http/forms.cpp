#include "http/forms.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "http/ascii.hpp"

namespace latchkey::http {

namespace {

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = toLowerAscii(c);
  return out;
}

// RFC 2045 token: printable US-ASCII except the MIME tspecials.
bool isTokenChar(char ch) {
  auto c = static_cast<unsigned char>(ch);
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
      return false;
    default:
      return true;
  }
}

// A forward reader over a header value.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}

  bool atEnd() const { return i_ == s_.size(); }
  char peek() const { return s_[i_]; }
  void skip() { ++i_; }
  void skipBlanks() {
    while (!atEnd() && isBlank(s_[i_])) ++i_;
  }
  std::string_view token() {
    std::size_t start = i_;
    while (!atEnd() && isTokenChar(s_[i_])) ++i_;
    return s_.substr(start, i_ - start);
  }
  // quoted-string of RFC 7230, starting at the opening quote; false if malformed.
  bool quoted(std::string& out) {
    ++i_;
    while (!atEnd()) {
      auto c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return true;
      if (c == '\\') {
        if (atEnd()) return false;
        c = static_cast<unsigned char>(s_[i_++]);
        if (c != '\t' && (c < 0x20 || c == 0x7f)) return false;
      } else if (c != '\t' && (c < 0x20 || c == 0x7f)) {
        return false;
      }
      out.push_back(static_cast<char>(c));
    }
    return false;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

// Parses *( OWS ";" OWS [ name OWS "=" OWS value ] ) to the end of the cursor;
// repeated names are left to hasRepeatedName.
bool parseParams(Cursor& in, std::vector<std::pair<std::string, std::string>>& out) {
  for (;;) {
    in.skipBlanks();
    if (in.atEnd()) return true;
    if (in.peek() != ';') return false;
    in.skip();
    in.skipBlanks();
    if (in.atEnd() || in.peek() == ';') continue;
    std::string name = toLower(in.token());
    if (name.empty()) return false;
    in.skipBlanks();
    if (in.atEnd() || in.peek() != '=') return false;
    in.skip();
    in.skipBlanks();
    std::string value;
    if (!in.atEnd() && in.peek() == '"') {
      if (!in.quoted(value)) return false;
    } else {
      value = in.token();
      if (value.empty()) return false;
    }
    out.emplace_back(std::move(name), std::move(value));
  }
}

// Whether some parameter name is given twice: sorted, so that a header of many
// parameters costs n log n compares rather than n squared.
bool hasRepeatedName(const std::vector<std::pair<std::string, std::string>>& params) {
  if (params.size() < 2) return false;
  std::vector<std::string_view> names;
  names.reserve(params.size());
  for (const auto& [name, value] : params) names.push_back(name);
  std::sort(names.begin(), names.end());
  return std::adjacent_find(names.begin(), names.end()) != names.end();
}

// Parses "type[/subtype] *( ; param )": Content-Type needs the subtype,
// Content-Disposition has none.
std::optional<MediaType> parseParameterised(std::string_view text, bool withSubtype) {
  Cursor in(text);
  in.skipBlanks();
  const std::string_view type = in.token();
  if (type.empty()) return std::nullopt;
  std::string_view subtype;
  if (withSubtype) {
    if (in.atEnd() || in.peek() != '/') return std::nullopt;
    in.skip();
    subtype = in.token();
    if (subtype.empty()) return std::nullopt;
  }
  in.skipBlanks();
  if (!in.atEnd() && in.peek() != ';') return std::nullopt;

  // The type is lower-cased in place: one string, made once.
  MediaType result;
  result.type.reserve(type.size() + (withSubtype ? 1 + subtype.size() : 0));
  result.type.append(type);
  if (withSubtype) result.type.append(1, '/').append(subtype);
  for (char& c : result.type) c = toLowerAscii(c);
  result.paramsOk = parseParams(in, result.params) && !hasRepeatedName(result.params);
  if (!result.paramsOk) result.params.clear();
  return result;
}

// Whether decodePairs would take every pair of text: each '%' starts an escape
// of two hex digits. Those digits are no separator, so an escape that is whole
// in the text is whole in its pair's name or value. Decodes nothing.
bool escapesWellFormed(std::string_view text) {
  for (std::size_t i = text.find('%'); i != std::string_view::npos; i = text.find('%', i + 3)) {
    if (text.size() - i < 3 || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0) return false;
  }
  return true;
}

std::size_t saturatingAdd(std::size_t a, std::size_t b) {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max()
                                                         : a + b;
}

constexpr std::size_t kMaxBoundary = 70;  // RFC 2046

}  // namespace

namespace detail {

bool decodeComponent(std::string_view in, std::string& scratch, std::string_view& out) {
  std::size_t first = in.find_first_of("+%");
  if (first == std::string_view::npos) {
    out = in;
    return true;
  }
  scratch.clear();
  scratch.reserve(in.size());
  scratch.append(in.substr(0, first));
  for (std::size_t i = first; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      scratch.push_back(' ');
    } else if (c == '%') {
      if (in.size() - i < 3) return false;
      int hi = hexValue(in[i + 1]);
      int lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      scratch.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      scratch.push_back(c);
    }
  }
  out = scratch;
  return true;
}

}  // namespace detail

bool EncodedPairs::contains(std::string_view name) const {
  std::string scratch;
  return findPair(
             text_, [name](std::string_view n) { return n == name; }, scratch)
      .has_value();
}

const std::string* MediaType::param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (equalsIgnoreCaseAscii(key, name)) return &value;
  }
  return nullptr;
}

std::optional<MediaType> parseMediaType(std::string_view contentType) {
  return parseParameterised(contentType, true);
}

MultipartParser::MultipartParser(std::string boundary, MultipartLimits limits)
    : limits_(limits),
      // The fields' index holds 32-bit sizes: no budget goes beyond them.
      total_(std::min<std::size_t>(saturatingAdd(limits.memoryBudget, limits.valueAllowance),
                                   std::numeric_limits<std::uint32_t>::max())),
      fileMemoryLeft_(limits.memoryBudget) {
  if (boundary.empty() || boundary.size() > kMaxBoundary ||
      boundary.find_first_of("\r\n") != std::string::npos) {
    fail("invalid boundary");
    return;
  }
  delimiter_ = "\r\n--" + boundary;
  // The body may open with the delimiter line itself: act as if a CRLF preceded it.
  matched_ = 2;
}

void MultipartParser::fail(std::string_view why) {
  state_ = State::Failed;
  failure_ = why;
  // A failed body contributes nothing: release what was collected.
  fields_ = MultipartFields();
  std::string().swap(line_);
  std::string().swap(headerValue_);
}

MultipartParser::State MultipartParser::feed(std::string_view chunk) {
  std::size_t i = 0;
  while (i < chunk.size() && state_ == State::More) {
    if (step_ == Step::Content) {
      scanContent(chunk, i);
    } else {
      scanHeaders(chunk, i);
    }
  }
  return state_;
}

MultipartParser::State MultipartParser::finish() {
  if (state_ != State::More) return state_;
  if (!seenDelimiter_) {
    fail("no opening delimiter");
  } else if (step_ == Step::Headers) {
    fail("part headers never ended");
  } else {
    fail("missing close delimiter");
  }
  return state_;
}

void MultipartParser::scanContent(std::string_view chunk, std::size_t& i) {
  while (i < chunk.size() && state_ == State::More && step_ == Step::Content) {
    if (matched_ == delimiter_.size()) {
      bool consumed = false;
      delimiterSuffix(chunk[i], consumed);
      if (consumed) ++i;
    } else if (matched_ == 0) {
      // Only a CR can start a delimiter: hand everything before the next one on at once.
      std::size_t cr = chunk.find('\r', i);
      std::size_t stop = cr == std::string_view::npos ? chunk.size() : cr;
      emit(chunk.substr(i, stop - i));
      i = stop;
      if (cr != std::string_view::npos) {
        matched_ = 1;
        ++i;
      }
    } else if (chunk[i] == delimiter_[matched_]) {
      ++matched_;
      ++i;
    } else {
      // The boundary holds no CR, so no delimiter can start inside the matched
      // prefix: it is all content, and the current byte is looked at afresh.
      emit(std::string_view(delimiter_).substr(0, matched_));
      matched_ = 0;
    }
  }
}

void MultipartParser::delimiterSuffix(char c, bool& consumed) {
  consumed = true;
  if (suffix_.empty() && c == '-') {
    suffix_.push_back(c);
    return;
  }
  if (suffix_ == "-") {
    if (c == '-') {
      // Close delimiter: the rest of the body is epilogue.
      if (seenDelimiter_) endPart();
      if (state_ == State::More) {
        state_ = State::Done;
        fields_.text_.releaseSlack();
        fields_.index_.shrink_to_fit();
      }
      return;
    }
  } else if (!suffix_.empty() && suffix_.back() == '\r') {
    if (c == '\n') {
      suffix_.clear();
      matched_ = 0;
      if (seenDelimiter_) endPart();
      seenDelimiter_ = true;
      if (state_ == State::More) startPart();
      return;
    }
  } else if (isBlank(c)) {
    if (suffix_.size() < limits_.maxPadding) {
      suffix_.push_back(c);
      return;
    }
  } else if (c == '\r') {
    suffix_.push_back(c);
    return;
  }
  // Not a delimiter line after all: what was held back is content. The suffix has
  // no CRLF, so no delimiter starts inside it either.
  consumed = false;
  matched_ = 0;
  emit(delimiter_);
  emit(suffix_);
  suffix_.clear();
}

void MultipartParser::emit(std::string_view data) {
  if (data.empty() || state_ != State::More) return;
  switch (sink_) {
    case Sink::Discard:
      break;
    case Sink::Field: {
      if (data.size() > total_ - used_) {
        fail("form values exceed the memory budget");
        return;
      }
      used_ += data.size();
      store(data);
      break;
    }
    case Sink::File:
      fileBytes_ += data.size();
      break;
  }
}

void MultipartParser::store(std::string_view data) {
  fields_.text_.append(data, total_);
}

void MultipartParser::endPart() {
  switch (sink_) {
    case Sink::Discard:
      break;
    case Sink::Field:
      fields_.index_.push_back(MultipartFields::Entry{
          static_cast<std::uint32_t>(fieldStart_), static_cast<std::uint32_t>(fieldNameSize_),
          static_cast<std::uint32_t>(fields_.text_.size() - fieldStart_ - fieldNameSize_)});
      break;
    case Sink::File:
      // A file that fits in the rest of the memory budget is held in memory and
      // counts against both budgets; a larger one is spilled and costs nothing.
      if (fileBytes_ <= fileMemoryLeft_) {
        auto size = static_cast<std::size_t>(fileBytes_);
        fileMemoryLeft_ -= size;
        if (size > total_ - used_) {
          fail("form values exceed the memory budget");
          return;
        }
        used_ += size;
      }
      break;
  }
  sink_ = Sink::Discard;
}

void MultipartParser::startPart() {
  if (++parts_ > limits_.maxParts) {
    fail("too many parts");
    return;
  }
  step_ = Step::Headers;
  line_.clear();
  headerBytes_ = 0;
  headerCount_ = 0;
  headerName_.clear();
  headerValue_.clear();
  disposition_.reset();
}

void MultipartParser::scanHeaders(std::string_view chunk, std::size_t& i) {
  while (i < chunk.size() && state_ == State::More && step_ == Step::Headers) {
    std::size_t nl = chunk.find('\n', i);
    bool complete = nl != std::string_view::npos;
    std::size_t n = (complete ? nl : chunk.size()) - i;
    // The line may hold its CR beyond the length limit.
    if (line_.size() + n > limits_.maxHeaderLine + 1) {
      fail("part header line too long");
      return;
    }
    headerBytes_ += n + (complete ? 1 : 0);
    if (headerBytes_ > limits_.maxHeaderBytes) {
      fail("part headers too large");
      return;
    }
    line_.append(chunk.substr(i, n));
    i += n;
    if (!complete) return;
    ++i;
    if (line_.empty() || line_.back() != '\r') {
      fail("part header line without CRLF");
      return;
    }
    line_.pop_back();
    if (!headerLine(line_)) return;
    line_.clear();
  }
}

bool MultipartParser::headerLine(std::string_view line) {
  if (line.find('\r') != std::string_view::npos) {
    fail("stray CR in part header");
    return false;
  }
  if (line.empty()) {
    flushHeader();
    return beginContent();
  }
  if (isBlank(line.front())) {
    // A folded line continues the previous header's value.
    if (headerName_.empty()) {
      fail("malformed part header");
      return false;
    }
    headerValue_ += line;
    return true;
  }
  flushHeader();
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    fail("malformed part header");
    return false;
  }
  std::string_view name = line.substr(0, colon);
  for (char c : name) {
    if (!isTokenChar(c)) {
      fail("malformed part header");
      return false;
    }
  }
  if (++headerCount_ > limits_.maxHeaderCount) {
    fail("too many part headers");
    return false;
  }
  headerName_ = name;
  headerValue_ = line.substr(colon + 1);
  return true;
}

void MultipartParser::flushHeader() {
  // Of repeated Content-Disposition headers the first one counts.
  if (!disposition_ && equalsIgnoreCaseAscii(headerName_, "content-disposition")) {
    disposition_ = std::string(trimBlanks(headerValue_));
  }
  headerName_.clear();
  headerValue_.clear();
}

bool MultipartParser::beginContent() {
  step_ = Step::Content;
  matched_ = 0;
  sink_ = Sink::Discard;
  if (!disposition_) return true;
  std::optional<MediaType> d = parseParameterised(*disposition_, false);
  if (!d || d->type != "form-data" || !d->paramsOk) return true;
  const std::string* name = d->param("name");
  if (!name || name->empty()) return true;

  bool isFile = false;
  for (const auto& [key, value] : d->params) {
    if (!value.empty() && (key == "filename" || key.starts_with("filename*"))) isFile = true;
  }
  if (isFile) {
    sink_ = Sink::File;
    fileBytes_ = 0;
    return true;
  }
  if (name->size() > total_ - used_) {
    fail("form values exceed the memory budget");
    return false;
  }
  used_ += name->size();
  fieldStart_ = fields_.text_.size();
  fieldNameSize_ = name->size();
  store(*name);
  sink_ = Sink::Field;
  return true;
}

FormFields::FormFields(std::string_view contentType, std::string_view query, bool bodyDeclaredEmpty)
    : query_(query) {
  std::optional<MediaType> media = parseMediaType(contentType);
  if (!media) {
    // No media type at all is no problem for a form read from the query alone.
    problem_ = !contentType.empty();
  } else if (!media->paramsOk) {
    problem_ = true;
  }
  std::string_view type = media ? std::string_view(media->type) : std::string_view{};

  // A malformed query string keeps a multipart body from being read.
  const bool queryOk = escapesWellFormed(query);
  if (!queryOk) problem_ = true;

  if (type == "application/x-www-form-urlencoded" && !bodyDeclaredEmpty) {
    reading_ = Reading::UrlEncoded;
  } else if (type == "multipart/form-data") {
    const std::string* boundary = media->paramsOk ? media->param("boundary") : nullptr;
    if (!boundary || !queryOk) {
      problem_ = true;
    } else {
      multipart_.emplace(*boundary);
      // A boundary the parser refuses fails the body before any of it is read.
      if (multipart_->state() == MultipartParser::State::More) {
        reading_ = Reading::Multipart;
      } else {
        problem_ = true;
      }
    }
  }
}

void FormFields::feed(std::string_view chunk) {
  if (reading_ == Reading::UrlEncoded) {
    if (body_.size() + chunk.size() > kMaxUrlEncodedBody) {
      // Too long: no field of it counts, and the rest stays unread.
      body_.clear();
      problem_ = true;
      reading_ = Reading::None;
      return;
    }
    body_.append(chunk, kMaxUrlEncodedBody);
  } else if (reading_ == Reading::Multipart) {
    // Once the close delimiter has come, the rest of the body stays unread.
    if (multipart_->feed(chunk) == MultipartParser::State::More) return;
    if (multipart_->state() == MultipartParser::State::Failed) problem_ = true;
    reading_ = Reading::None;
  }
}

void FormFields::end(bool failed) {
  if (reading_ == Reading::UrlEncoded) {
    if (failed) {
      body_.clear();
      problem_ = true;
    } else {
      body_.releaseSlack();
      std::string_view text(body_.data(), body_.size());
      if (!escapesWellFormed(text)) problem_ = true;
    }
  } else if (reading_ == Reading::Multipart) {
    if (failed || multipart_->finish() != MultipartParser::State::Done) problem_ = true;
  }
  reading_ = Reading::None;
}

std::optional<std::string_view> FormFields::scan(NameTest test) {
  std::string scratch;
  // A value that needed decoding is kept, so that its view outlives the lookup.
  auto keep = [this, &scratch](std::string_view v) -> std::string_view {
    if (v.empty() || v.data() != scratch.data()) return v;
    decoded_.push_front(std::move(scratch));
    return decoded_.front();
  };
  if (auto v = findPair(std::string_view(body_.data(), body_.size()), test, scratch))
    return keep(*v);
  if (auto v = findPair(query_.text(), test, scratch)) return keep(*v);
  if (multipart_ && multipart_->state() == MultipartParser::State::Done) {
    for (auto [name, value] : multipart_->fields())
      if (test(name)) return value;
  }
  return std::nullopt;
}

std::size_t FormFields::bytesHeld() const {
  std::size_t n = body_.capacity();
  if (multipart_) n += multipart_->fields().bytesHeld();
  for (const std::string& s : decoded_) n += s.capacity();
  return n;
}

void GrowingText::append(std::string_view bytes, std::size_t cap) {
  const std::size_t need = size_ + bytes.size();
  if (need > capacity_) {
    std::size_t grown = capacity_ + capacity_ / 2;
    if (grown > cap) grown = cap;
    resize(grown > need ? grown : need);
  }
  if (!bytes.empty()) std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ = need;
}

void GrowingText::releaseSlack() {
  if (capacity_ > size_) {
    if (size_ == 0) {
      clear();
    } else {
      resize(size_);
    }
  }
}

void GrowingText::clear() {
  std::free(data_);
  data_ = nullptr;
  size_ = capacity_ = 0;
}

void GrowingText::resize(std::size_t capacity) {
  void* grown = std::realloc(data_, capacity);
  if (!grown) throw std::bad_alloc();
  data_ = static_cast<char*>(grown);
  capacity_ = capacity;
}

}  // namespace latchkey::http
