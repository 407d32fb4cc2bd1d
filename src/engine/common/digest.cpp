#include "engine/common/digest.hpp"

#include <openssl/evp.h>

#include <bit>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace ombrix {
namespace {

struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// One digest through the EVP interface; a library failure is an internal error.
template <std::size_t N>
class Digester {
public:
    explicit Digester(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) {
        if (!ctx_ || !md || EVP_DigestInit_ex(ctx_.get(), md, nullptr) != 1)
            throw std::runtime_error("digest initialisation failed");
    }
    void update(const void* data, std::size_t size) {
        if (size && EVP_DigestUpdate(ctx_.get(), data, size) != 1) throw std::runtime_error("digest update failed");
    }
    std::array<std::uint8_t, N> finish() {
        std::array<std::uint8_t, N> out{};
        unsigned int len = 0;
        if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1 || len != N)
            throw std::runtime_error("digest finalisation failed");
        return out;
    }

private:
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx_;
};

}  // namespace

Md5Digest md5(std::span<const std::uint8_t> data) {
    Digester<16> d(EVP_md5());
    d.update(data.data(), data.size());
    return d.finish();
}

Sha256Digest sha256(std::span<const std::uint8_t> data) {
    Digester<32> d(EVP_sha256());
    d.update(data.data(), data.size());
    return d.finish();
}

struct Sha256Stream::Impl {
    Digester<32> digester{EVP_sha256()};
};

Sha256Stream::Sha256Stream() : impl_(std::make_unique<Impl>()) {}
Sha256Stream::~Sha256Stream() = default;
void Sha256Stream::update(const void* data, std::size_t size) { impl_->digester.update(data, size); }
Sha256Digest Sha256Stream::finish() { return impl_->digester.finish(); }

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

namespace {

// The digest of the components' 8-byte little-endian bit patterns, in order.
template <std::size_t N>
std::array<std::uint8_t, N> digest_vector(const EVP_MD* md, VecView v) {
    Digester<N> d(md);
    std::uint8_t buf[512];
    std::size_t used = 0;
    for (double x : v) {
        std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
        for (int i = 0; i < 8; ++i) buf[used++] = static_cast<std::uint8_t>(bits >> (8 * i));
        if (used == sizeof buf) {
            d.update(buf, used);
            used = 0;
        }
    }
    d.update(buf, used);
    return d.finish();
}

}  // namespace

Sha256Digest vector_sha256(VecView v) { return digest_vector<32>(EVP_sha256(), v); }

std::string default_semantic_hash(VecView v) {
    const Md5Digest digest = digest_vector<16>(EVP_md5(), v);
    return to_hex(std::span<const std::uint8_t>(digest.data(), kDefaultSemanticHashLength / 2));
}

}  // namespace ombrix
