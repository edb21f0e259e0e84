#include "http/multipart.hpp"

#include <algorithm>
#include <limits>

#include "http/media_type.hpp"
#include "text/ascii.hpp"

namespace latchkey::http {

namespace {

std::size_t saturatingAdd(std::size_t a, std::size_t b) {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max()
                                                         : a + b;
}

constexpr std::size_t kMaxBoundary = 70;  // RFC 2046

}  // namespace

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
  state_ = Feed::Failed;
  failure_ = why;
  // A failed body contributes nothing: release what was collected.
  fields_ = MultipartFields();
  std::string().swap(line_);
  std::string().swap(headerValue_);
}

Feed MultipartParser::feed(std::string_view chunk) {
  std::size_t i = 0;
  while (i < chunk.size() && state_ == Feed::More) {
    if (step_ == Step::Content) {
      scanContent(chunk, i);
    } else {
      scanHeaders(chunk, i);
    }
  }
  return state_;
}

Feed MultipartParser::finish() {
  if (state_ != Feed::More) return state_;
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
  while (i < chunk.size() && state_ == Feed::More && step_ == Step::Content) {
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
      if (state_ == Feed::More) {
        state_ = Feed::Done;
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
      if (state_ == Feed::More) startPart();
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
  if (data.empty() || state_ != Feed::More) return;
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
      // A file's contents are not kept: one that fits in the rest of the memory
      // budget counts against both budgets, a larger one against nothing.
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
  while (i < chunk.size() && state_ == Feed::More && step_ == Step::Headers) {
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
  std::optional<MediaType> d = parseContentDisposition(*disposition_);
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

}  // namespace latchkey::http
