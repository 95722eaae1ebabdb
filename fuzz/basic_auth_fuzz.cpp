// The Authorization header of the support pages is written by whoever
// connects. The first line of the input is the password, the rest the
// header. The header must be accepted exactly when the reading written here
// from RFC 7617 and RFC 4648 accepts it ("Basic", spaces, canonical base64
// with its padding, "user:password" with this password), and a header made
// here from any user name and the password must be accepted.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/support_auth.h"

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encode(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<std::uint8_t>(bytes[i + 2]);
    out += kAlphabet[group >> 18];
    out += kAlphabet[(group >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
  }
  return out;
}

// Base64 with padding, every '=' at the end only; nullopt otherwise.
std::optional<std::string> decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
  std::string out;
  std::uint32_t group = 0;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    std::size_t value = kAlphabet.find(text[i]);
    if (value == std::string_view::npos) return std::nullopt;
    group = (group << 6) | static_cast<std::uint32_t>(value);
    if (i % 4 == 3) {
      out += static_cast<char>(group >> 16);
      out += static_cast<char>((group >> 8) & 0xFF);
      out += static_cast<char>(group & 0xFF);
      group = 0;
    }
  }
  if (padding == 2) out += static_cast<char>(group >> 4);
  if (padding == 1) {
    out += static_cast<char>(group >> 10);
    out += static_cast<char>((group >> 2) & 0xFF);
  }
  return out;
}

bool strictlyAccepted(std::string_view header, std::string_view password) {
  if (header.size() > 4096 || header.size() < 6) return false;
  for (std::size_t i = 0; i < 5; ++i) {
    char c = header[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "basic"[i]) return false;
  }
  std::string_view rest = header.substr(5);
  if (rest.empty() || rest.front() != ' ') return false;
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
  auto decoded = decode(rest);
  if (!decoded) return false;
  std::size_t colon = decoded->find(':');
  return colon != std::string::npos && std::string_view(*decoded).substr(colon + 1) == password;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t newline = input.find('\n');
  std::string password(newline == std::string_view::npos ? "p" : input.substr(0, newline));
  std::string_view header = newline == std::string_view::npos ? input : input.substr(newline + 1);
  if (password.empty()) password = "p";

  if (reportsvc::checkBasicAuth(header, password) != strictlyAccepted(header, password))
    __builtin_trap();

  std::string user(header.substr(0, 64));
  std::erase(user, ':');
  std::string made = "Basic " + encode(user + ":" + password);
  if (made.size() <= 4096 && !reportsvc::checkBasicAuth(made, password)) __builtin_trap();
  std::string wrong = "Basic " + encode(user + ":" + password + "x");
  if (reportsvc::checkBasicAuth(wrong, password)) __builtin_trap();
  return 0;
}
