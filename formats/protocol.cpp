#include "formats/protocol.h"

#include <algorithm>

#include "platform/crypto.h"

namespace checker::protocol {

namespace {

constexpr std::uint8_t kMagic[4] = {'Q', 'P', 'R', 'B'};

}  // namespace

Request BuildRequest(const ClientKey& clientKey) {
  Request request{};
  std::copy(std::begin(kMagic), std::end(kMagic), request.begin());
  request[4] = kVersion;
  request[5] = kOpRequest;
  std::copy(clientKey.begin(), clientKey.end(), request.begin() + 6);
  return request;
}

Result<ResponderData> ParseResponse(std::span<const std::uint8_t> response,
                                    std::span<const std::uint8_t> sharedKey,
                                    const ClientKey& clientKey) {
  auto fail = [](const char* text) { return Result<ResponderData>{{}, Error::make(text)}; };
  if (response.size() < kResponseSize) return fail("response too short");
  if (!std::equal(std::begin(kMagic), std::end(kMagic), response.begin()))
    return fail("bad QPRB magic");
  if (response[4] != kVersion) return fail("bad version");
  if (response[5] != kOpResponse) return fail("bad opcode");
  if (!std::equal(clientKey.begin(), clientKey.end(), response.begin() + 6))
    return fail("client key mismatch");

  platform::SHA256Digest mac =
      platform::hmacSHA256(sharedKey, response.subspan(0, kAuthenticatedSize));
  // Constant time: every byte pair is examined and the decision made once.
  std::uint8_t difference = 0;
  for (std::size_t i = 0; i < kAuthenticatorSize; ++i)
    difference |= static_cast<std::uint8_t>(mac[i] ^ response[kAuthenticatedSize + i]);
  if (difference != 0) return fail("bad HMAC");

  ResponderData data;
  std::copy_n(response.begin() + 22, kResponderBlockSize, data.Block.begin());
  for (std::size_t i = 0; i < 8; ++i) data.Number = (data.Number << 8) | response[38 + i];
  return {data, Error::none()};
}

bool ParseRequest(std::span<const std::uint8_t> request, ClientKey& clientKey) {
  if (request.size() != kRequestSize) return false;
  if (!std::equal(std::begin(kMagic), std::end(kMagic), request.begin())) return false;
  if (request[4] != kVersion || request[5] != kOpRequest) return false;
  std::copy_n(request.begin() + 6, kClientKeySize, clientKey.begin());
  return true;
}

Response BuildResponse(const ClientKey& clientKey, const ResponderBlock& block,
                       std::uint64_t number, std::span<const std::uint8_t> sharedKey) {
  Response response{};
  std::copy(std::begin(kMagic), std::end(kMagic), response.begin());
  response[4] = kVersion;
  response[5] = kOpResponse;
  std::copy(clientKey.begin(), clientKey.end(), response.begin() + 6);
  std::copy(block.begin(), block.end(), response.begin() + 22);
  for (std::size_t i = 0; i < 8; ++i)
    response[38 + i] = static_cast<std::uint8_t>(number >> (8 * (7 - i)));
  platform::SHA256Digest mac = platform::hmacSHA256(
      sharedKey, std::span<const std::uint8_t>(response.data(), kAuthenticatedSize));
  std::copy_n(mac.begin(), kAuthenticatorSize, response.begin() + kAuthenticatedSize);
  return response;
}

}  // namespace checker::protocol
