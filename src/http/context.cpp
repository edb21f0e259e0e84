/*
 * Carries one request from its parsed head to a buffered answer, in objects a serving coroutine
 * reuses. begin() clears the last request's state; body reads then go through chunkBuffer(),
 * either directly or when form() pumps them into the form fields. The answer operations meet in
 * start(), which fixes the status, and append to the shared response buffer.
 */
#include "http/context.hpp"

#include "http/body_pump.hpp"
#include "http/render.hpp"

namespace latchkey::http {

namespace {

constexpr std::string_view kTextType = "text/plain; charset=UTF-8";
// Bodies are pulled through a buffer of this size.
constexpr std::size_t kBodyChunk = 16 * 1024;

}  // namespace

RequestContext& RequestContext::begin(RequestHead head) {
  // Runs before head_ is replaced, since the old form fields still view the old head's query.
  end();
  head_ = head;
  status_ = 200;
  committed_ = false;
  contentType_ = {};
  responseBody_->clear();
  // Keeps the capacity, but the emptiness tells chunkBuffer() to size the chunk anew.
  bodyChunk_.clear();
  return *this;
}

void RequestContext::end() {
  form_.reset();
  // The stored objects lie in the arena, so their destructors must run before it is reset.
  for (Value& v : values_) v.destroy(v.object);
  values_.clear();
  arena_.reset();
}

// Call only after end(): swapping values_ away runs no stored object's destroy.
void RequestContext::giveBackGrownBuffers(std::size_t keep) {
  if (bodyChunk_.capacity() > keep) std::string().swap(bodyChunk_);
  if (values_.capacity() > 8) decltype(values_)().swap(values_);
}

std::pair<char*, std::size_t> RequestContext::chunkBuffer() {
  char* buffer = smallBody_.data();
  std::size_t size = smallBody_.size();
  // A declared 300 bytes uses the 512-byte inline buffer, 2000 gets a 2000-byte chunk, and 100000
  // or no declared length gets 16384.
  if (!head_.contentLength || *head_.contentLength > smallBody_.size()) {
    if (bodyChunk_.empty()) {
      // A declared length gets a buffer of its own size, up to a full chunk.
      std::size_t chunk = kBodyChunk;
      if (head_.contentLength && *head_.contentLength < chunk)
        chunk = static_cast<std::size_t>(*head_.contentLength);
      bodyChunk_.resize(chunk);
    }
    buffer = bodyChunk_.data();
    size = bodyChunk_.size();
  }
  return {buffer, size};
}

BodyChunk RequestContext::readBodyChunk() {
  auto [buffer, size] = chunkBuffer();
  return body_->readBody(buffer, size);
}

std::string_view RequestContext::header(std::string_view name) const {
  return head_.headers.find(name).value_or(std::string_view{});
}

net::awaitable<FormFields*> RequestContext::form() {
  if (!form_) {
    // Emplaced before the body is pumped, so later calls return this same object and never read
    // the body again.
    form_.emplace(header("Content-Type"), head_.query, bodyDeclaredEmpty());
    if (form_->wantsBody()) co_await pumpBody(*this, *form_, form_->bodyLimit());
  }
  co_return &*form_;
}

void RequestContext::put(std::string_view slot, Value value) {
  for (Value& v : values_)
    if (v.name == slot) {
      // The old object's bytes stay in the arena until the request ends.
      v.destroy(v.object);
      v.type = value.type;
      v.object = value.object;
      v.destroy = value.destroy;
      return;
    }
  value.name = slot;
  values_.push_back(std::move(value));
}

void RequestContext::start(int status) {
  // A response keeps its first status.
  if (committed_) return;
  status_ = status;
  committed_ = true;
}

void RequestContext::write(std::string_view bytes) {
  if (!committed_) start(200);
  responseBody_->append(bytes);
}

Outcome RequestContext::text(int status, std::string_view text) {
  if (contentType_.empty()) contentType_ = kTextType;
  start(status);
  write(text);
  return {};
}

Outcome RequestContext::text(int status, std::initializer_list<std::string_view> pieces) {
  if (contentType_.empty()) contentType_ = kTextType;
  start(status);
  for (std::string_view piece : pieces) write(piece);
  return {};
}

Outcome RequestContext::jsonObject(
    int status, std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  if (contentType_.empty()) contentType_ = kJsonType;
  start(status);
  appendStringObject(*responseBody_, members, queryParams().contains("pretty"));
  return {};
}

void RequestContext::statusOnly(int status) {
  start(status);
}

void RequestContext::answerError(int status, std::string_view message) {
  if (committed_) return;
  // Replaces any media type and body set before the answer started; for HEAD both end up empty.
  contentType_ =
      writeErrorAnswer(*responseBody_, message, head_.isHead, queryParams().contains("pretty"));
  start(status);
}

}  // namespace latchkey::http
