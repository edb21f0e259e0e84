// Errors travel as returned values: a handler or middleware returns an Outcome,
// which is empty (a success) when it has answered the request itself.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace latchkey::http {

// The standard reason phrase of an HTTP status ("Not Found" for 404).
std::string_view reasonPhrase(int status);

// An error that decides the answer: its status, and an ErrorBody of its message.
struct StatusError {
  int status = 500;
  std::string message;

  explicit StatusError(int s) : status(s), message(reasonPhrase(s)) {}
  StatusError(int s, std::string msg) : status(s), message(std::move(msg)) {}
};

// Any other failure: answered with 500 "Internal Server Error"; its text is never sent.
struct InternalError {
  std::string what;
};

// The shared StatusError values, made once and read-only afterwards.
const StatusError& errUnauthorized();      // 401 "Unauthorized"
const StatusError& errNotFound();          // 404 "Not Found"
const StatusError& errMethodNotAllowed();  // 405 "Method Not Allowed"

// The outcome of a handler, a middleware or an answer operation: a success
// when default-made, otherwise the error that the request fails with.
class [[nodiscard]] Outcome {
 public:
  Outcome() = default;
  Outcome(StatusError e) : v_(std::move(e)) {}
  Outcome(InternalError e) : v_(std::move(e)) {}

  bool failed() const { return v_.index() != 0; }
  const StatusError* status() const { return std::get_if<StatusError>(&v_); }

 private:
  std::variant<std::monostate, StatusError, InternalError> v_;
};

// The media type of every JSON answer.
inline constexpr std::string_view kJsonType = "application/json; charset=UTF-8";

// The one builder of error answers, for a handler's failed request and for the
// HTTP layer's refusals alike: writes the body of the error `message` into
// `body` (cleared first), the JSON object {"message": ...}, compact or with
// `pretty` indented, and returns its media type. An answer to HEAD has the
// status alone: no body and no media type (empty).
std::string_view writeErrorAnswer(std::string& body, std::string_view message, bool head,
                                  bool pretty);

}  // namespace latchkey::http
