// One request's context: the request, the response state, a value store of
// named slots and the answer operations. It lives exactly as long as its request.
#pragma once

#include <any>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/json/value.hpp>

#include "http/errors.hpp"

namespace latchkey::http {

namespace net = boost::asio;

// Where the connection keeps the request body: the context pulls it on demand,
// so no body is read unless a handler asks for it.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to `size` body bytes into `data`; 0 at the end of the body. A broken
  // or malformed body sets `failed`.
  virtual net::awaitable<std::size_t> readSome(char* data, std::size_t size, bool& failed) = 0;
};

// Name-value pairs in their order of appearance; lookups return the first value.
class Params {
 public:
  void add(std::string name, std::string value) {
    items_.emplace_back(std::move(name), std::move(value));
  }
  void reserve(std::size_t n) { items_.reserve(n); }
  const std::string* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// A single-field record to fill from the body: its JSON member name and the
// name that XML elements and form fields use.
struct BodyField {
  std::string_view jsonName;
  std::string_view name;
  std::string* value;
};

// What the request line and headers say, as views into the connection's parser.
struct RequestHead {
  std::string_view method;
  std::string_view path;
  std::string_view query;
  const boost::beast::http::fields* headers = nullptr;
  // Content-Length of 0, or neither Content-Length nor chunked coding.
  bool bodyDeclaredEmpty = true;
  std::optional<std::uint64_t> contentLength;
};

class RequestContext {
 public:
  // `responseBody` is the connection's buffer for the answer's body: cleared
  // here, it keeps its capacity from one request to the next.
  RequestContext(RequestHead head, BodySource& body, std::string& responseBody)
      : head_(head), body_(body), responseBody_(responseBody) {
    responseBody_.clear();
  }
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;

  // --- the request
  std::string_view method() const { return head_.method; }
  std::string_view path() const { return head_.path; }
  std::string_view queryString() const { return head_.query; }
  // The first header of that name (names match whatever their case), without
  // surrounding blanks; empty when absent.
  std::string_view header(std::string_view name) const;
  // Parsed from the query string at the first use, then kept.
  const Params& queryParams();

  // --- the body
  bool bodyDeclaredEmpty() const { return head_.bodyDeclaredEmpty; }
  net::awaitable<std::size_t> readBody(char* data, std::size_t size, bool& failed) {
    return body_.readSome(data, size, failed);
  }
  // The next piece of the body in a buffer of the context's own, sized to the
  // declared length (at most 16 KiB); empty at the end of the body.
  net::awaitable<std::string_view> readBodyChunk(bool& failed);
  // A form field: the first value from the URL-encoded body, the query string and
  // the multipart body, in that order; empty when absent. The form is collected once.
  net::awaitable<std::string_view> formValue(std::string_view name);
  // The collected form fields, and whether collecting them met any problem.
  net::awaitable<const Params*> form(bool* problem = nullptr);
  // Fills `field` from the body by its Content-Type (JSON, XML or a form).
  net::awaitable<Outcome> bindBody(BodyField field);

  // --- the value store
  void set(std::string_view slot, std::any value);
  // The stored value, or nullptr when the slot is empty or holds another type.
  template <class T>
  const T* get(std::string_view slot) const {
    for (auto& [name, value] : values_)
      if (name == slot) return std::any_cast<T>(&value);
    return nullptr;
  }

  // --- the answer
  Outcome text(int status, std::string_view text);
  Outcome json(int status, const boost::json::value& value);
  // A JSON answer of a flat object of string members; it cannot fail.
  Outcome jsonObject(int status,
                     std::initializer_list<std::pair<std::string_view, std::string_view>> members);
  // The status alone: no body and no Content-Type.
  void statusOnly(int status);
  void setResponseHeader(std::string_view name, std::string_view value);

  bool committed() const { return committed_; }
  int status() const { return status_; }
  std::string_view contentType() const { return contentType_; }
  std::string_view responseBody() const { return responseBody_; }
  const std::vector<std::pair<std::string, std::string>>& extraHeaders() const {
    return extraHeaders_;
  }

 private:
  void start(int status);
  void write(std::string_view bytes);
  net::awaitable<void> collectForm();

  RequestHead head_;
  BodySource& body_;

  std::optional<Params> query_;
  std::optional<Params> form_;
  bool formProblem_ = false;
  std::vector<std::pair<std::string, std::any>> values_;

  int status_ = 200;
  bool committed_ = false;
  std::string contentType_;
  std::vector<std::pair<std::string, std::string>> extraHeaders_;
  std::string& responseBody_;
  // Small declared bodies (a login form, a refresh token) are read into the
  // inline buffer; others into a chunk of the heap.
  std::array<char, 512> smallBody_;
  std::string bodyChunk_;
};

// Size limits of the bodies that the context reads.
inline constexpr std::size_t kMaxUrlEncodedBody = 10 * 1024 * 1024;
inline constexpr std::size_t kMaxBoundBody = 10 * 1024 * 1024;

}  // namespace latchkey::http
