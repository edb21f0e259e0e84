#include "http/forms.hpp"

#include <limits>
#include <string>
#include <utility>

#include "http/body_limits.hpp"
#include "http/media_type.hpp"

namespace latchkey::http {

namespace {

// Where findPair decodes a value: the free part of the fields' inline block
// while it has room, else a string of its own.
class DecodedValue {
 public:
  DecodedValue(char* free, std::size_t size) : free_(free), size_(size) {}

  friend char* decodeRoom(DecodedValue& d, std::size_t n) {
    if (n <= d.size_) return d.free_;
    d.held_.resize(n);
    return d.held_.data();
  }

  bool isInline(std::string_view v) const { return v.data() == free_; }
  bool isHeld(std::string_view v) const { return v.data() == held_.data(); }
  std::string release() { return std::move(held_); }

 private:
  char* free_;
  std::size_t size_;
  std::string held_;
};

}  // namespace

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
      if (multipart_->state() == Feed::More) {
        reading_ = Reading::Multipart;
      } else {
        problem_ = true;
      }
    }
  }
}

std::size_t FormFields::bodyLimit() const {
  return reading_ == Reading::UrlEncoded ? kMaxBodyBytes : std::numeric_limits<std::size_t>::max();
}

Feed FormFields::feed(std::string_view chunk) {
  if (reading_ == Reading::UrlEncoded) {
    body_.append(chunk, kMaxBodyBytes);
    return Feed::More;
  }
  if (reading_ != Reading::Multipart) return settled_;
  // Once the close delimiter has come, the rest of the body stays unread.
  const Feed state = multipart_->feed(chunk);
  if (state != Feed::More) settle(state);
  return state;
}

Feed FormFields::finish() {
  if (reading_ == Reading::UrlEncoded) {
    body_.releaseSlack();
    if (!escapesWellFormed(body_.view())) problem_ = true;
    settle(Feed::Done);
  } else if (reading_ == Reading::Multipart) {
    settle(multipart_->finish());
  }
  return settled_;
}

void FormFields::fail() {
  if (reading_ == Reading::None) return;
  body_.clear();
  settle(Feed::Failed);
}

void FormFields::settle(Feed state) {
  if (state == Feed::Failed) problem_ = true;
  settled_ = state;
  reading_ = Reading::None;
}

std::optional<std::string_view> FormFields::scan(NameTest test) {
  DecodedValue scratch(keptInline_.data() + keptInlineUsed_, keptInline_.size() - keptInlineUsed_);
  // A value that needed decoding is kept, so that its view outlives the lookup.
  auto keep = [this, &scratch](std::string_view v) -> std::string_view {
    if (v.empty()) return v;
    if (scratch.isInline(v)) {
      keptInlineUsed_ += v.size();
      return v;
    }
    if (!scratch.isHeld(v)) return v;
    decoded_.push_front(scratch.release());
    return std::string_view(decoded_.front()).substr(0, v.size());
  };
  if (auto v = findPair(body_.view(), test, scratch)) return keep(*v);
  if (auto v = findPair(query_.text(), test, scratch)) return keep(*v);
  if (multipart_ && multipart_->state() == Feed::Done) {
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

}  // namespace latchkey::http
