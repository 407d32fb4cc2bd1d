/*
 * Computes MD5 and SHA-256 digests through libcrypto contexts whose algorithm objects come from
 * kept_digest, so no call here fetches or sets anything up, and every library failure becomes
 * std::bad_alloc through crypto_ran_out_of_memory. A context runs start, update, finish and may
 * start again; the one-shot helpers and the vector digests each make a fresh context. Vectors are
 * hashed as their components' 8-byte little-endian bit patterns, fed in 512-byte batches.
 */
#include "engine/common/digest.hpp"

#include <openssl/evp.h>

#include <bit>

namespace ombrix {

// The hot path makes no error-queue call: a digest that succeeds records nothing.
template <DigestAlgorithm A>
DigestContext<A>::DigestContext() : md_(kept_digest(A)), ctx_(EVP_MD_CTX_new()) {
    if (!ctx_) crypto_ran_out_of_memory();
}

template <DigestAlgorithm A>
DigestContext<A>::~DigestContext() {
    EVP_MD_CTX_free(ctx_);
}

template <DigestAlgorithm A>
void DigestContext<A>::start() {
    if (EVP_DigestInit_ex(ctx_, md_, nullptr) != 1) crypto_ran_out_of_memory();
}

template <DigestAlgorithm A>
void DigestContext<A>::update(const void* data, std::size_t size) {
    // An empty update never reaches the library, so an empty span with a null data pointer is
    // never passed on.
    if (size != 0 && EVP_DigestUpdate(ctx_, data, size) != 1) crypto_ran_out_of_memory();
}

template <DigestAlgorithm A>
typename DigestContext<A>::Digest DigestContext<A>::finish() {
    Digest out;
    if (EVP_DigestFinal_ex(ctx_, out.data(), nullptr) != 1) crypto_ran_out_of_memory();
    return out;
}

// These match the extern declarations in the header, so the member definitions live only in this
// file.
template class DigestContext<DigestAlgorithm::Md5>;
template class DigestContext<DigestAlgorithm::Sha256>;

namespace {

template <DigestAlgorithm A>
typename DigestContext<A>::Digest digest_of(std::span<const std::uint8_t> data) {
    DigestContext<A> context;
    context.start();
    context.update(data.data(), data.size());
    return context.finish();
}

// The digest of the components' 8-byte little-endian bit patterns, in order.
template <DigestAlgorithm A>
typename DigestContext<A>::Digest digest_vector(VecView v) {
    DigestContext<A> context;
    context.start();
    // 512 bytes hold exactly 64 components, so the buffer fills exactly at a component boundary
    // and is flushed before it can overflow.
    std::uint8_t buf[512];
    std::size_t used = 0;
    for (double x : v) {
        std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
        // Shifting out the bytes gives little-endian order whatever the host's byte order.
        for (int i = 0; i < 8; ++i) buf[used++] = static_cast<std::uint8_t>(bits >> (8 * i));
        if (used == sizeof buf) {
            context.update(buf, used);
            used = 0;
        }
    }
    // The last partial batch; when it is empty, update skips it.
    context.update(buf, used);
    return context.finish();
}

}  // namespace

Md5Digest md5(std::span<const std::uint8_t> data) { return digest_of<DigestAlgorithm::Md5>(data); }

Sha256Digest sha256(std::span<const std::uint8_t> data) { return digest_of<DigestAlgorithm::Sha256>(data); }

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0xF]);
    }
    return out;
}

Sha256Digest vector_sha256(VecView v) { return digest_vector<DigestAlgorithm::Sha256>(v); }

std::string default_semantic_hash(VecView v) {
    const Md5Digest digest = digest_vector<DigestAlgorithm::Md5>(v);
    // Half of 8 is 4 bytes, which to_hex turns into 8 digits.
    return to_hex(std::span<const std::uint8_t>(digest.data(), kDefaultSemanticHashLength / 2));
}

}  // namespace ombrix
