// Message digests (OpenSSL libcrypto) and the default semantic hash of a vector.
#pragma once

#include "engine/common/vector.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace ombrix {

using Md5Digest = std::array<std::uint8_t, 16>;
using Sha256Digest = std::array<std::uint8_t, 32>;

Md5Digest md5(std::span<const std::uint8_t> data);
Sha256Digest sha256(std::span<const std::uint8_t> data);

// SHA-256 fed piece by piece: `update` as often as needed, then `finish` once.
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;

    void update(const void* data, std::size_t size);
    Sha256Digest finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Lower-case hexadecimal, two digits per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

// SHA-256 of the components' 8-byte little-endian IEEE-754 bit patterns, in order.
Sha256Digest vector_sha256(VecView v);

// The first 4 bytes of the MD5 of the components' 8-byte little-endian IEEE-754
// bit patterns, in order, as 8 hex digits. Bit patterns are hashed, so 0.0 and
// -0.0 differ; the empty vector hashes the empty input ("d41d8cd9").
std::string default_semantic_hash(VecView v);
inline constexpr std::size_t kDefaultSemanticHashSize = 8;

}  // namespace ombrix
