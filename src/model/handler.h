#pragma once

#include <memory>
#include <utility>

#include "common/plugin/protocol/protocol.h"

namespace model {

using common::exception::Error;
using common::plugin::protocol::Request;
using common::plugin::protocol::Response;

// A route handler: turns a bound request into a response, or returns an error
// (and no response) that the listener answers with status 500.
class Handler {
 public:
  virtual ~Handler() = default;
  [[nodiscard]] virtual std::pair<std::unique_ptr<Response>, Error> HandleConfig(
      Request& request) = 0;
  [[nodiscard]] virtual std::pair<std::unique_ptr<Response>, Error> HandleKvane(
      Request& request) = 0;
  [[nodiscard]] virtual std::pair<std::unique_ptr<Response>, Error> HandleSystemUptime(
      Request& request) = 0;
};

}  // namespace model
