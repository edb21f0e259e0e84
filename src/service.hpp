// The service: its settings, the shared objects built from them at start-up,
// and the route table.
#pragma once

#include <memory>
#include <string>

#include "http/router.hpp"

namespace latchkey {

// Read once at start-up and never changed.
struct ServiceSettings {
  std::string signingKey;     // raw bytes: the HMAC key of every token issued or accepted
  std::string loginPassword;  // the password that POST /login accepts
};

class Service {
 public:
  explicit Service(ServiceSettings settings);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const http::Router& router() const { return router_; }

 private:
  ServiceSettings settings_;
  http::Router router_;
};

}  // namespace latchkey
