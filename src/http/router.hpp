// The route table: exact method and path matching, and middleware chains built
// once at registration.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/context.hpp"
#include "http/counters.hpp"
#include "http/errors.hpp"

namespace latchkey::http {

// Answers through the context and returns no error, or returns the error.
using RequestHandler = std::function<net::awaitable<Outcome>(RequestContext&)>;
// Takes the next handler and returns one that checks, then fails or runs it.
using Middleware = std::function<RequestHandler(RequestHandler)>;

class Router {
 public:
  Router();

  // Registers a route; the first middleware listed runs first.
  void add(std::string method, std::string path, RequestHandler handler,
           std::initializer_list<Middleware> middleware = {});

  // The handler chain for a request: the route's, or the not-found or
  // method-not-allowed handler (which run no middleware). `route` is set to
  // the slot of the request's path among paths() (a path that some route has,
  // whatever its method), or to kNoRoute, for counting requests by route.
  const RequestHandler& match(std::string_view method, std::string_view path,
                              std::size_t& route) const;

  // The routes' distinct paths in the order first registered: the route
  // slots. Paths beyond kNoRoute share its slot.
  const std::vector<std::string>& paths() const { return paths_; }

 private:
  struct Route {
    std::string method;
    std::string path;
    RequestHandler chain;
    std::size_t slot;
  };
  std::vector<Route> routes_;
  std::vector<std::string> paths_;
  RequestHandler notFound_;
  RequestHandler methodNotAllowed_;
};

}  // namespace latchkey::http
