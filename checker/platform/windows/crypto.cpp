/*
 * Random bytes and HMAC-SHA-256 through the Windows CNG (bcrypt) calls. Two small owners hold the
 * algorithm and hash handles, with null standing for a failed open, so an early return still
 * releases what was opened. hmacSHA256 opens the provider, creates the keyed hash on it, feeds the
 * data and finishes; the hash is declared after the provider and so is destroyed before it.
 */
#include "platform/crypto.h"

#include <algorithm>
#include <climits>

#include <windows.h>

#include <bcrypt.h>

namespace checker::platform {

namespace {

class AlgorithmProvider {
 public:
  AlgorithmProvider(const wchar_t* id, ULONG flags) {
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&handle_, id, nullptr, flags))) {
      handle_ = nullptr;
    }
  }
  ~AlgorithmProvider() {
    if (handle_ != nullptr) BCryptCloseAlgorithmProvider(handle_, 0);
  }
  AlgorithmProvider(const AlgorithmProvider&) = delete;
  AlgorithmProvider& operator=(const AlgorithmProvider&) = delete;
  BCRYPT_ALG_HANDLE get() const { return handle_; }

 private:
  BCRYPT_ALG_HANDLE handle_ = nullptr;
};

class HashObject {
 public:
  HashObject(BCRYPT_ALG_HANDLE alg, std::span<const std::uint8_t> key) {
    // An empty span may have a null data(); the call then gets a real address with length 0.
    static const std::uint8_t kEmpty = 0;
    if (!BCRYPT_SUCCESS(BCryptCreateHash(alg, &handle_, nullptr, 0,
                                         const_cast<PUCHAR>(key.empty() ? &kEmpty : key.data()),
                                         static_cast<ULONG>(key.size()), 0))) {
      handle_ = nullptr;
    }
  }
  ~HashObject() {
    if (handle_ != nullptr) BCryptDestroyHash(handle_);
  }
  HashObject(const HashObject&) = delete;
  HashObject& operator=(const HashObject&) = delete;
  BCRYPT_HASH_HANDLE get() const { return handle_; }

 private:
  BCRYPT_HASH_HANDLE handle_ = nullptr;
};

}  // namespace

bool randomBytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // The call takes a 32-bit length, so larger buffers go in pieces: 5 GiB is filled as
    // 2147483647, 2147483647 and 1073741826 bytes.
    ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, ULONG_MAX / 2));
    if (!BCRYPT_SUCCESS(
            BCryptGenRandom(nullptr, out.data() + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      // Wipes the pieces already filled too, so a failure leaves no partly random buffer.
      std::fill(out.begin(), out.end(), 0);
      return false;
    }
    done += chunk;
  }
  return true;
}

SHA256Digest hmacSHA256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  SHA256Digest digest{};
  // mingw lacks the pseudo-handle BCRYPT_HMAC_SHA256_ALG_HANDLE: open the
  // SHA-256 provider in HMAC mode instead.
  AlgorithmProvider alg(BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
  // The key goes in with one call and cannot be split as the data is, so its length must fit a
  // ULONG.
  if (alg.get() == nullptr || key.size() > ULONG_MAX) return digest;
  HashObject hash(alg.get(), key);
  if (hash.get() == nullptr) return digest;
  std::size_t done = 0;
  while (done < data.size()) {
    ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(data.size() - done, ULONG_MAX / 2));
    if (!BCRYPT_SUCCESS(
            BCryptHashData(hash.get(), const_cast<PUCHAR>(data.data() + done), chunk, 0))) {
      return digest;
    }
    done += chunk;
  }
  if (!BCRYPT_SUCCESS(
          BCryptFinishHash(hash.get(), digest.data(), static_cast<ULONG>(digest.size()), 0))) {
    // Gives a failed finish the same all-zero result as the earlier failures.
    digest.fill(0);
  }
  return digest;
}

}  // namespace checker::platform
