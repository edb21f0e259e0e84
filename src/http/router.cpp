#include "http/router.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <utility>

namespace latchkey::http {

Router::Router()
    : notFound_([](RequestContext&) -> net::awaitable<Outcome> { co_return errNotFound(); }),
      methodNotAllowed_(
          [](RequestContext&) -> net::awaitable<Outcome> { co_return errMethodNotAllowed(); }) {}

void Router::add(std::string method, std::string path, RequestHandler handler,
                 std::initializer_list<Middleware> middleware) {
  // Matching compares request paths as written, which equals matching their
  // decoded form only while route paths hold nothing that needs escaping.
  for (char c : path)
    if (!std::isalnum(static_cast<unsigned char>(c)) &&
        std::string_view("/-._~").find(c) == std::string_view::npos)
      throw std::invalid_argument("route path needs escaping: " + path);
  // Wrap from the last listed to the first, so the first is outermost.
  RequestHandler chain = std::move(handler);
  for (auto it = std::rbegin(middleware); it != std::rend(middleware); ++it) chain = (*it)(chain);
  std::size_t slot = 0;
  while (slot < paths_.size() && paths_[slot] != path) ++slot;
  if (slot == paths_.size()) paths_.push_back(path);
  routes_.push_back(
      Route{std::move(method), std::move(path), std::move(chain), std::min(slot, kNoRoute)});
}

const RequestHandler& Router::match(std::string_view method, std::string_view path,
                                    std::size_t& route) const {
  // Byte-for-byte comparison, no normalisation: "/private/" and "//private" are
  // other paths. A percent-escaped request path can never equal a route path
  // (see add), whether it is read decoded or raw, so it is compared as written.
  const Route* pathKnown = nullptr;
  for (const Route& r : routes_) {
    if (r.path != path) continue;
    if (r.method == method) {
      route = r.slot;
      return r.chain;
    }
    pathKnown = &r;
  }
  route = pathKnown ? pathKnown->slot : kNoRoute;
  return pathKnown ? methodNotAllowed_ : notFound_;
}

}  // namespace latchkey::http
