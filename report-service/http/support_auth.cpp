#include "http/support_auth.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text.h"
#include "storage/identifiers.h"

namespace reportsvc {

checker::Result<std::string> readSupportPassword(const std::string& path) {
  checker::Result<std::string> result;
  auto fail = [&](const std::string& why) {
    result.Err = checker::Error::make(checker::ErrorKind::BadInput,
                                      "support password file " + path + ": " + why);
    return result;
  };
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail("cannot be opened");
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return fail("is not a regular file");
  }
  if (info.st_mode & (S_IRWXO | S_IWGRP)) {
    close(fd);
    return fail("others may read or change it; make it mode 0600 or 0640");
  }
  std::string text;
  char buffer[512];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0 && text.size() < 4096)
    text.append(buffer, static_cast<std::size_t>(got));
  close(fd);
  if (got < 0) return fail("cannot be read");
  std::size_t end = text.find_first_of("\r\n");
  if (end != std::string::npos) text.resize(end);
  if (text.empty()) return fail("holds no password");
  if (checker::codePointCount(text) < kMinSupportPasswordLength)
    return fail("holds a password shorter than " + std::to_string(kMinSupportPasswordLength) +
                " characters");
  result.Value = std::move(text);
  return result;
}

bool checkBasicAuth(std::string_view authorization, const std::string& password) {
  constexpr std::string_view kBasic = "Basic ";
  if (authorization.size() <= kBasic.size() || authorization.size() > 4096) return false;
  // The scheme without regard to case, then a real space: folding case
  // by setting the 0x20 bit would take a NUL for the space.
  for (std::size_t i = 0; i + 1 < kBasic.size(); ++i)
    if ((authorization[i] | 0x20) != (kBasic[i] | 0x20)) return false;
  if (authorization[kBasic.size() - 1] != ' ') return false;
  std::string_view encoded = authorization.substr(kBasic.size());
  while (!encoded.empty() && encoded.front() == ' ') encoded.remove_prefix(1);
  while (!encoded.empty() && encoded.back() == ' ') encoded.remove_suffix(1);
  if (encoded.empty() || encoded.size() % 4 != 0) return false;
  // Only the alphabet: the decoder would also skip whitespace at the ends
  // ("dTpz   \n" read as "dTpz").
  if (encoded.find_first_not_of(
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") !=
      std::string_view::npos)
    return false;
  // Padding only at the end: the decoder takes a '=' anywhere as zero bits.
  std::size_t padding = encoded.find('=');
  if (padding != std::string_view::npos &&
      (padding + 2 < encoded.size() ||
       encoded.find_first_not_of('=', padding) != std::string_view::npos))
    return false;
  std::string decoded(encoded.size() / 4 * 3, '\0');
  int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                               reinterpret_cast<const unsigned char*>(encoded.data()),
                               static_cast<int>(encoded.size()));
  if (length < 0) return false;
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t size = static_cast<std::size_t>(length);
  if (encoded.back() == '=') --size;
  if (encoded.size() >= 2 && encoded[encoded.size() - 2] == '=') --size;
  decoded.resize(size);
  std::size_t colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  // Hashing first makes the comparison's time independent of the lengths.
  std::string given = sha256Hex(std::string_view(decoded).substr(colon + 1));
  std::string wanted = sha256Hex(password);
  return CRYPTO_memcmp(given.data(), wanted.data(), given.size()) == 0;
}

}  // namespace reportsvc
