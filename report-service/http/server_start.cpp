/*
 * Turns the settings into a listen endpoint and an optional TLS context, returning at the first
 * error; no socket is opened here.
 */
#include "http/server_start.h"

#include "http/tls_context.h"

namespace reportsvc::serving {

checker::Result<StartPlan> planStart(const Settings& settings) {
  checker::Result<StartPlan> plan;
  // Without a certificate TLS stays null and the key setting is not looked at.
  if (!settings.TLSCert.empty()) {
    auto tls = makeTLSContext(settings.TLSCert, settings.TLSKey);
    if (tls.Err) {
      plan.Err = tls.Err;
      return plan;
    }
    plan.Value.TLS = std::move(tls.Value);
  }
  boost::system::error_code ec;
  // make_address parses literal addresses and looks up no names, so localhost is replaced by hand;
  // other host names end in the error below.
  std::string host = settings.ListenHost == "localhost" ? "127.0.0.1" : settings.ListenHost;
  auto address = boost::asio::ip::make_address(host, ec);
  if (ec) {
    plan.Err =
        checker::Error::make("--listen: \"" + settings.ListenHost + "\" is not an IP address");
    return plan;
  }
  plan.Value.Endpoint = boost::asio::ip::tcp::endpoint(address, settings.ListenPort);
  return plan;
}

}  // namespace reportsvc::serving
