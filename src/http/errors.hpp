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
  // The underlying failure, for diagnostics only: never sent and never logged.
  std::string cause;

  explicit StatusError(int s) : status(s), message(reasonPhrase(s)) {}
  StatusError(int s, std::string msg, std::string why = {})
      : status(s), message(std::move(msg)), cause(std::move(why)) {}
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
  const InternalError* internal() const { return std::get_if<InternalError>(&v_); }

 private:
  std::variant<std::monostate, StatusError, InternalError> v_;
};

// A value or the failed Outcome that kept it from being made.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Outcome error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const Outcome& error() const { return std::get<1>(v_); }
  Outcome takeError() { return std::move(std::get<1>(v_)); }

 private:
  std::variant<T, Outcome> v_;
};

class RequestContext;
class Logger;

// Turns a handler's error into its answer: a StatusError's status and message,
// any other error 500 "Internal Server Error". Nothing is written once the
// response has started; a HEAD request gets the status alone.
// Writing the answer cannot fail, so nothing reaches the log: the log
// parameter is unused and may go together with the connection's own.
void answerError(RequestContext& ctx, const Outcome& error, Logger& log);

}  // namespace latchkey::http
