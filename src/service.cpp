#include "service.hpp"

#include <utility>

namespace latchkey {

namespace {

boost::asio::awaitable<http::Error> greeting(http::RequestContext& ctx) {
  co_return ctx.text(200, "Hello, World!");
}

}  // namespace

Service::Service(ServiceSettings settings) : settings_(std::move(settings)) {
  router_.add("GET", "/", greeting);
}

Service::~Service() = default;

}  // namespace latchkey
