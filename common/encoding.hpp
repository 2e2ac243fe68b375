#pragma once
// Byte-string encodings used in stored and exchanged records, over OpenSSL.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zavel {

using Bytes = std::vector<std::uint8_t>;

// Standard Base64 with padding.
std::string base64Encode(std::span<const std::uint8_t> bytes);
// Absent unless `text` is canonical standard Base64 (length a multiple of 4, padding only
// at the end, no whitespace).
std::optional<Bytes> base64Decode(std::string_view text);

// `count` bytes from the system's secure random generator; absent when it fails.
std::optional<Bytes> secureRandomBytes(std::size_t count);

// SHA-256 of the bytes of `text`, as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view text);

}  // namespace zavel
