/*
 * Implements the Base64, secure-random and SHA-256 helpers over OpenSSL's one-shot routines; the
 * functions share no state. Decoding checks the alphabet itself before calling EVP_DecodeBlock,
 * then trims the zero bytes that routine emits for padding.
 */
#include "common/encoding.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdio>

namespace zavel {

std::string base64Encode(std::span<const std::uint8_t> bytes) {
  // Four characters per started 3-byte group, e.g. 5 bytes give 8 characters, the last one '='.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::optional<Bytes> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // Only the last two characters are counted as padding, so "T===" still fails below on the '=' at
  // index 1.
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
  // EVP_DecodeBlock skips surrounding whitespace; a stored byte string has none.
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    const char c = text[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/';
    if (!ok) return std::nullopt;
  }
  // Three bytes per 4-character group; empty text gives an empty result.
  Bytes out(3 * (text.size() / 4));
  const int written =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
  if (written < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as decoded zero bytes.
  out.resize(static_cast<std::size_t>(written) - padding);
  return out;
}

std::optional<Bytes> secureRandomBytes(std::size_t count) {
  Bytes bytes(count);
  if (RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) return std::nullopt;
  return bytes;
}

std::string sha256Hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string hex(std::size_t{2} * SHA256_DIGEST_LENGTH, '\0');
  for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    // Each terminating NUL is overwritten by the next pair; the last lands on the string's own
    // terminator.
    std::snprintf(&hex[2 * static_cast<std::size_t>(i)], 3, "%02x", digest[i]);
  }
  return hex;
}

}  // namespace zavel
