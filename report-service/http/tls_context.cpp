/*
 * Builds the server-side TLS context. Both file loads report through an error code instead of
 * throwing, so a bad certificate or key comes back as an error result.
 */
#include "http/tls_context.h"

namespace reportsvc::serving {

namespace ssl = boost::asio::ssl;

checker::Result<std::unique_ptr<ssl::context>> makeTLSContext(const std::string& certFile,
                                                              const std::string& keyFile) {
  checker::Result<std::unique_ptr<ssl::context>> made;
  auto tls = std::make_unique<ssl::context>(ssl::context::tls_server);
  tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                   ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                   ssl::context::single_dh_use);
  boost::system::error_code ec;
  tls->use_certificate_chain_file(certFile, ec);
  // The key is loaded after the chain, so OpenSSL can check that it matches the certificate; when
  // the chain fails this step is skipped and ec keeps the first error.
  if (!ec) tls->use_private_key_file(keyFile, ssl::context::pem, ec);
  if (ec) {
    made.Err = checker::Error::make("cannot load the TLS certificate or key: " + ec.message());
    return made;
  }
  made.Value = std::move(tls);
  return made;
}

}  // namespace reportsvc::serving
