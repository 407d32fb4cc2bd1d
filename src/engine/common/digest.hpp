// Message digests (OpenSSL libcrypto) and the default semantic hash of a vector.
#pragma once

#include "engine/common/crypto.hpp"
#include "engine/common/vector.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace ombrix {

// A digest context of the algorithm kept since import, reusable: `start`, `update`
// as often as needed, `finish`, and `start` again for the next digest. The
// algorithm was fetched and tried at import, so every failure of the library here
// is an allocation failure and throws std::bad_alloc; before the set-up, making a
// context throws std::runtime_error.
template <DigestAlgorithm A>
class DigestContext {
public:
    using Digest = std::array<std::uint8_t, A == DigestAlgorithm::Md5 ? 16 : 32>;

    DigestContext();
    ~DigestContext();
    DigestContext(const DigestContext&) = delete;
    DigestContext& operator=(const DigestContext&) = delete;

    void start();
    void update(const void* data, std::size_t size);
    Digest finish();

private:
    const evp_md_st* md_;
    evp_md_ctx_st* ctx_;
};

extern template class DigestContext<DigestAlgorithm::Md5>;
extern template class DigestContext<DigestAlgorithm::Sha256>;
using Md5Context = DigestContext<DigestAlgorithm::Md5>;
using Sha256Context = DigestContext<DigestAlgorithm::Sha256>;
using Md5Digest = Md5Context::Digest;
using Sha256Digest = Sha256Context::Digest;

Md5Digest md5(std::span<const std::uint8_t> data);
Sha256Digest sha256(std::span<const std::uint8_t> data);

// Lower-case hexadecimal, two digits per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

// SHA-256 of the components' 8-byte little-endian IEEE-754 bit patterns, in order.
Sha256Digest vector_sha256(VecView v);

// The first 4 bytes of the MD5 of the components' 8-byte little-endian IEEE-754
// bit patterns, in order, as 8 hex digits. Bit patterns are hashed, so 0.0 and
// -0.0 differ; the empty vector hashes the empty input ("d41d8cd9").
std::string default_semantic_hash(VecView v);
inline constexpr std::size_t kDefaultSemanticHashLength = 8;

}  // namespace ombrix
