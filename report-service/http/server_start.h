// What the server needs before its loop runs, checked from the settings: the
// address to listen on and, for HTTPS, the TLS context.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <memory>

#include "base/error.h"
#include "settings.h"

namespace reportsvc::serving {

struct StartPlan {
  boost::asio::ip::tcp::endpoint Endpoint;
  std::unique_ptr<boost::asio::ssl::context> TLS;  // null: plain HTTP
};

// The plan, or the error to log before giving up (a bad --listen address, TLS
// files that do not load).
checker::Result<StartPlan> planStart(const Settings& settings);

}  // namespace reportsvc::serving
