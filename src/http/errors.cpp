/*
 * Supplies the shared status errors and the error body, taking default messages from Beast's
 * reason phrases.
 */
#include "http/errors.hpp"

#include <boost/beast/http/status.hpp>

#include "http/render.hpp"

namespace latchkey::http {

std::string_view reasonPhrase(int status) {
  return boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
}

const StatusError& errUnauthorized() {
  // Built on the first call, with initialization that is thread-safe; the one-argument constructor
  // fills the message through reasonPhrase().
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

std::string_view writeErrorAnswer(std::string& body, std::string_view message, bool head,
                                  bool pretty) {
  body.clear();
  // The body is already cleared here, so a HEAD answer keeps no earlier bytes.
  if (head) return {};
  appendStringObject(body, {{"message", message}}, pretty);
  return kJsonType;
}

}  // namespace latchkey::http
