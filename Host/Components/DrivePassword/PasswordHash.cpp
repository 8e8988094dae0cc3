/*
 * Keeps a password as "sha256:", the hex of 16 random salt bytes, ":", and the hex of SHA-256 over
 * the salt followed by the password. HashPassword draws a fresh salt on each call, so two hashes
 * of one password differ. PasswordMatches parses a stored entry back into salt and digest,
 * recomputes the digest with that salt and compares in constant time; IsPasswordHash uses the same
 * parse only to test the form. Any entry the parse rejects counts as not matching rather than as
 * an error.
 */
#include "PasswordHash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>
#include <vector>

#include "Machine/HexText.h"

namespace sim {
namespace {

constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kDigestBytes = 32;
constexpr std::string_view kPrefix = "sha256:";

// Decodes two characters per byte, high nibble first: "0a" gives 10. An odd length, an uppercase
// letter or any other character gives nullopt, so "0A" is rejected.
std::optional<std::vector<unsigned char>> FromHex(std::string_view text) {
  if (text.size() % 2 != 0) {
    return std::nullopt;
  }
  std::vector<unsigned char> bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    const int high = nibble(text[i]);
    const int low = nibble(text[i + 1]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    bytes.push_back(static_cast<unsigned char>(high << 4 | low));
  }
  return bytes;
}

// Salt and password go through one SHA-256 context; the context is freed before the result is
// checked, and any OpenSSL failure or a length other than 32 throws instead of returning a digest.
std::array<unsigned char, kDigestBytes> Digest(const std::vector<unsigned char>& salt, std::string_view password) {
  std::array<unsigned char, kDigestBytes> digest{};
  unsigned int length = 0;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  const bool ok = context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(context, salt.data(), salt.size()) == 1 &&
                  EVP_DigestUpdate(context, password.data(), password.size()) == 1 &&
                  EVP_DigestFinal_ex(context, digest.data(), &length) == 1;
  EVP_MD_CTX_free(context);
  if (!ok || length != kDigestBytes) {
    throw std::runtime_error("SHA-256 failed");
  }
  return digest;
}

struct Parsed {
  std::vector<unsigned char> salt;
  std::vector<unsigned char> digest;
};

// Splits at the first colon after the prefix; the salt must decode to 16 bytes and the digest to
// 32, so a well-formed entry is 7 + 32 + 1 + 64 = 104 characters, and a second colon lands in the
// digest part and fails FromHex.
std::optional<Parsed> Parse(std::string_view text) {
  if (!text.starts_with(kPrefix)) {
    return std::nullopt;
  }
  text.remove_prefix(kPrefix.size());
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  auto salt = FromHex(text.substr(0, colon));
  auto digest = FromHex(text.substr(colon + 1));
  if (!salt || !digest || salt->size() != kSaltBytes || digest->size() != kDigestBytes) {
    return std::nullopt;
  }
  return Parsed{std::move(*salt), std::move(*digest)};
}

}  // namespace

std::string HashPassword(std::string_view password) {
  std::vector<unsigned char> salt(kSaltBytes);
  // A failed RAND_bytes throws, so no hash is made from a salt that was not drawn.
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
    throw std::runtime_error("no random salt");
  }
  const auto digest = Digest(salt, password);
  return std::string(kPrefix) + HexText(salt) + ":" + HexText(digest);
}

bool PasswordMatches(std::string_view stored, std::string_view password) {
  const std::optional<Parsed> parsed = Parse(stored);
  if (!parsed) {
    return false;
  }
  const auto digest = Digest(parsed->salt, password);
  // Parse guarantees 32 digest bytes on both sides; CRYPTO_memcmp takes the same time wherever the
  // bytes differ.
  return CRYPTO_memcmp(digest.data(), parsed->digest.data(), kDigestBytes) == 0;
}

bool IsPasswordHash(std::string_view text) { return Parse(text).has_value(); }

}  // namespace sim
