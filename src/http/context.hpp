// One request's context: the request, the response state, a value store of
// named slots and the answer operations. What a request puts in it lives
// exactly as long as the request; the context itself belongs to a serving
// coroutine, which begins it anew for each request it serves.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/storage_ptr.hpp>
#include "http/errors.hpp"
#include "http/forms.hpp"
#include "http/request_head.hpp"

namespace latchkey::http {

namespace net = boost::asio;

// What one read of the request body gives.
enum class BodyState {
  data,    // `bytes` holds the next piece of the body
  end,     // the body has been read whole (or there is none)
  wait,    // nothing more has arrived: co_await awaitBody(), then read again
  failed,  // the body broke off or is malformed; nothing more is read
};

// One read of the request body: its bytes (with BodyState::data only) and what
// the read found. The bytes view the reader's buffer until the next read.
struct BodyChunk {
  std::string_view bytes;
  BodyState state;
};

// Where the connection keeps the request body: the context pulls it on demand,
// so no body is read unless a handler asks for it.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to `size` body bytes into `data`, from what has arrived only.
  virtual BodyChunk readBody(char* data, std::size_t size) = 0;
  // Waits until more of the body may have arrived (or it failed). A client
  // that waits for "100 Continue" is told to send its body here, the first
  // time a read finds nothing.
  virtual net::awaitable<void> awaitBody() = 0;
};

class RequestContext {
 public:
  // `responseBody` is the buffer for the answer's body. A serving coroutine
  // keeps one context and begins it anew for each request it serves, whichever
  // connection that came on, so its buffers keep their capacity from one
  // request to the next.
  RequestContext(BodySource& body, std::string& responseBody)
      : body_(&body), responseBody_(&responseBody) {}
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;
  ~RequestContext() { end(); }

  // Forgets the last request and starts serving `head`.
  RequestContext& begin(RequestHead head);
  // Lets go of what the request made: its form fields, stored values and
  // what its storage holds.
  void end();
  // Gives back buffers that one large request grew beyond `keep` bytes.
  void giveBackGrownBuffers(std::size_t keep);

  // --- the request
  std::string_view method() const { return head_.method; }
  std::string_view path() const { return head_.path; }
  // The first header of that name (names match whatever their case), without
  // surrounding blanks; empty when absent.
  std::string_view header(std::string_view name) const;
  // The query string's pairs, looked up by scanning its text.
  EncodedPairs queryParams() const { return EncodedPairs(head_.query); }

  // --- the body
  bool bodyDeclaredEmpty() const { return head_.bodyDeclaredEmpty; }
  // The body's one read: the next piece of what has arrived, in a buffer of
  // the context's own sized to the declared length (at most 16 KiB). A small
  // body has usually arrived with its head and is read without waiting. On
  // BodyState::wait, co_await awaitBody() and read again:
  //   for (;;) {
  //     BodyChunk chunk = ctx.readBodyChunk();
  //     if (chunk.state == BodyState::wait) { co_await ctx.awaitBody(); continue; }
  //     if (chunk.state != BodyState::data) break;  // end or failed
  //     ... chunk.bytes, valid until the next read ...
  //   }
  BodyChunk readBodyChunk();
  net::awaitable<void> awaitBody() { return body_->awaitBody(); }
  // The form fields (see FormFields), gathered at the first use, then kept.
  net::awaitable<FormFields*> form();

  // --- the value store
  // Stores a copy of value (moved where it can be) in the slot, in the
  // request's storage.
  template <class T>
  void set(std::string_view slot, T&& value) {
    using V = std::decay_t<T>;
    void* at = arena().allocate(sizeof(V), alignof(V));
    V* object = ::new (at) V(std::forward<T>(value));
    put(slot, Value{{}, &kTypeTag<V>, object, [](void* p) { static_cast<V*>(p)->~V(); }});
  }
  // The stored value, or nullptr when the slot is empty or holds another type.
  template <class T>
  const T* get(std::string_view slot) const {
    for (const Value& v : values_)
      if (v.name == slot) return v.type == &kTypeTag<T> ? static_cast<const T*>(v.object) : nullptr;
    return nullptr;
  }
  // Memory for what the request makes and keeps until it ends, such as a
  // verified token's claims: from the context's own buffer while that lasts,
  // and all given back at once when the request ends.
  boost::json::storage_ptr requestStorage() { return boost::json::storage_ptr(&arena()); }

  // --- the answer
  Outcome text(int status, std::string_view text);
  // A text answer of these pieces one after another.
  Outcome text(int status, std::initializer_list<std::string_view> pieces);
  // A JSON answer of a flat object of string members; it cannot fail.
  Outcome jsonObject(int status,
                     std::initializer_list<std::pair<std::string_view, std::string_view>> members);
  // The media type of the answer that text() starts; `type` must outlive the
  // request (a constant).
  void setContentType(std::string_view type) { contentType_ = type; }
  // The status alone: no body and no Content-Type.
  void statusOnly(int status);
  // The error answer of `status` and `message` (see writeErrorAnswer), with
  // ?pretty as every JSON answer; nothing once the answer has started.
  void answerError(int status, std::string_view message);

  int status() const { return status_; }
  std::string_view contentType() const { return contentType_; }
  std::string_view responseBody() const { return *responseBody_; }

 private:
  void start(int status);
  // The buffer that readBodyChunk reads into.
  std::pair<char*, std::size_t> chunkBuffer();
  void write(std::string_view bytes);

  RequestHead head_;
  BodySource* body_;

  std::optional<FormFields> form_;
  // A value of the store: its slot, its type's tag, the object in the arena.
  struct Value {
    std::string name;
    const void* type;
    void* object;
    void (*destroy)(void*);
  };
  template <class T>
  static constexpr char kTypeTag = 0;
  void put(std::string_view slot, Value value);
  // The request's storage, made at its first use.
  boost::json::monotonic_resource& arena() {
    if (!arena_) arena_.emplace(arenaBuffer_, sizeof arenaBuffer_);
    return *arena_;
  }
  std::vector<Value> values_;
  // The first bytes of the request's storage; most requests need no more.
  // What lives there (stored values, a verified token's claims) is released
  // all at once by end(), and nothing views it afterwards.
  alignas(std::max_align_t) unsigned char arenaBuffer_[1024];
  // Made anew for each request: a resource that was released would make each
  // new block of the heap twice as large as the last one.
  std::optional<boost::json::monotonic_resource> arena_;

  int status_ = 200;
  bool committed_ = false;
  // One of the fixed media types; empty: no Content-Type.
  std::string_view contentType_;
  std::string* responseBody_;
  // Small declared bodies (a login form, a refresh token) are read into the
  // inline buffer; others into a chunk of the heap. The piece readBodyChunk
  // returns views one of them until the next read: consumers copy what they
  // keep before asking for more.
  std::array<char, 512> smallBody_;
  std::string bodyChunk_;
};

}  // namespace latchkey::http
