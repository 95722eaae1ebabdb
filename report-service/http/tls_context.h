// The server's TLS context: modern protocol versions only, the certificate
// chain and key from PEM files.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>

#include "base/error.h"

namespace reportsvc::serving {

// A context that serves certFile and keyFile, or the error that stopped it
// (the files' names and the OpenSSL reason).
checker::Result<std::unique_ptr<boost::asio::ssl::context>> makeTLSContext(
    const std::string& certFile, const std::string& keyFile);

}  // namespace reportsvc::serving
