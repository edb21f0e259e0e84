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
  // method-not-allowed handler (which run no middleware).
  const RequestHandler& match(std::string_view method, std::string_view path) const;

 private:
  struct Route {
    std::string method;
    std::string path;
    RequestHandler chain;
  };
  std::vector<Route> routes_;
  RequestHandler notFound_;
  RequestHandler methodNotAllowed_;
};

}  // namespace latchkey::http
