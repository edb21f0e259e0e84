#include "http/errors.hpp"

#include <boost/beast/http/status.hpp>

#include "http/context.hpp"

namespace latchkey::http {

std::string_view reasonPhrase(int status) {
  return boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
}

const StatusError& errUnauthorized() {
  static const StatusError e(401);
  return e;
}

const StatusError& errNotFound() {
  static const StatusError e(404);
  return e;
}

const StatusError& errMethodNotAllowed() {
  static const StatusError e(405);
  return e;
}

void answerError(RequestContext& ctx, const Outcome& error, Logger& /*log*/) {
  int status = 500;
  std::string_view message = "Internal Server Error";
  if (const StatusError* s = error.status()) {
    status = s->status;
    message = s->message;
  }
  if (ctx.committed()) return;
  if (ctx.method() == "HEAD") {
    ctx.statusOnly(status);
    return;
  }
  // The flat object writer cannot fail.
  (void)ctx.jsonObject(status, {{"message", message}});
}

}  // namespace latchkey::http
