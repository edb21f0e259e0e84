#include "http/router.hpp"

#include <utility>

namespace latchkey::http {

Router::Router()
    : notFound_([](RequestContext&) -> net::awaitable<Error> { co_return errNotFound(); }),
      methodNotAllowed_([](RequestContext&) -> net::awaitable<Error> {
        co_return errMethodNotAllowed();
      }) {}

void Router::add(std::string method, std::string path, RequestHandler handler,
                 std::initializer_list<Middleware> middleware) {
  // Wrap from the last listed to the first, so the first is outermost.
  RequestHandler chain = std::move(handler);
  for (auto it = std::rbegin(middleware); it != std::rend(middleware); ++it) chain = (*it)(chain);
  routes_.push_back(Route{std::move(method), std::move(path), std::move(chain)});
}

const RequestHandler& Router::match(std::string_view method, std::string_view path) const {
  // Byte-for-byte comparison, no normalisation: "/private/" and "//private" are
  // other paths. Paths are compared as written: every route path is plain
  // letters and "/", so a percent-escaped request path can never equal one,
  // whether it is read decoded or raw.
  bool pathKnown = false;
  for (const Route& r : routes_) {
    if (r.path != path) continue;
    if (r.method == method) return r.chain;
    pathKnown = true;
  }
  return pathKnown ? methodNotAllowed_ : notFound_;
}

}  // namespace latchkey::http
