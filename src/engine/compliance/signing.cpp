/*
 * Builds the text a request signature covers, computes HMAC-SHA256 over it and checks an offered
 * hex tag. canonical_request and sign_request produce what verify_request recomputes, so both
 * sides must join the same five fields in the same order. Buffers derived from the key live in
 * Secret, so they are wiped on every exit, including throws.
 */
#include "engine/compliance/signing.hpp"

#include "engine/common/error.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>

namespace ombrix {
namespace {

constexpr std::size_t kBlock = 64;  // SHA-256 block size

// Wipes key material when it goes out of scope.
template <std::size_t N>
struct Secret {
    // Zero-initialised, so a key shorter than the block leaves zero padding after it, as HMAC
    // requires.
    std::array<std::uint8_t, N> bytes{};
    ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void refuse_line_feed(const char* field, std::string_view value) {
    if (value.find('\n') != std::string_view::npos)
        throw Failure::value(std::string(field) + " must not contain a line feed");
}

}  // namespace

std::string canonical_request(std::string_view method, std::string_view path, std::span<const std::uint8_t> body,
                              std::string_view timestamp, std::string_view nonce) {
    refuse_line_feed("method", method);
    refuse_line_feed("path", path);
    refuse_line_feed("timestamp", timestamp);
    refuse_line_feed("nonce", nonce);
    const Sha256Digest digest = sha256(body);
    std::string out;
    // 64 hex digits of the body digest plus the four line feeds.
    out.reserve(method.size() + path.size() + 64 + timestamp.size() + nonce.size() + 4);
    // Only ASCII a to z is upper-cased, so `get` becomes `GET` and other bytes pass unchanged.
    for (char c : method) out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    out += '\n';
    out += path;
    out += '\n';
    out += to_hex(digest);
    out += '\n';
    out += timestamp;
    out += '\n';
    out += nonce;
    return out;
}

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::string_view message) {
    Sha256Context h;  // one context for the key's digest, the inner and the outer hash
    Secret<kBlock> block;
    // A key of exactly 64 bytes is used as it is; only a longer one is hashed to 32 bytes, leaving
    // the rest of the block zero.
    if (key.size() > kBlock) {
        h.start();
        h.update(key.data(), key.size());
        Secret<32> short_key;
        short_key.bytes = h.finish();
        std::copy(short_key.bytes.begin(), short_key.bytes.end(), block.bytes.begin());
    } else {
        std::copy(key.begin(), key.end(), block.bytes.begin());
    }
    Secret<kBlock> pad;
    // The inner pad 0x36 here and the outer pad 0x5c below are each XORed over the whole 64-byte
    // block.
    for (std::size_t i = 0; i < kBlock; ++i) pad.bytes[i] = block.bytes[i] ^ 0x36;
    h.start();
    h.update(pad.bytes.data(), kBlock);
    h.update(message.data(), message.size());
    const Sha256Digest inner = h.finish();
    for (std::size_t i = 0; i < kBlock; ++i) pad.bytes[i] = block.bytes[i] ^ 0x5c;
    h.start();
    h.update(pad.bytes.data(), kBlock);
    h.update(inner.data(), inner.size());
    return h.finish();
}

std::string sign_request(std::span<const std::uint8_t> secret, std::string_view canonical) {
    return to_hex(hmac_sha256(secret, canonical));
}

bool verify_request(std::span<const std::uint8_t> secret, std::string_view canonical, std::string_view signature_hex) {
    // Exactly four line feeds means five fields, the only shape canonical_request produces.
    if (std::count(canonical.begin(), canonical.end(), '\n') != 4) return false;
    // The format of the offered text is no secret: it is checked before any work.
    if (signature_hex.size() % 2 != 0) return false;
    if (!std::all_of(signature_hex.begin(), signature_hex.end(), [](char c) { return hex_value(c) >= 0; }))
        return false;
    // The tag is computed before the length check, so any well-formed hex text costs one HMAC
    // whatever its length.
    Secret<32> expected;
    expected.bytes = hmac_sha256(secret, canonical);
    if (signature_hex.size() != 64) return false;
    std::array<std::uint8_t, 32> offered{};
    for (std::size_t i = 0; i < offered.size(); ++i)
        offered[i] =
            static_cast<std::uint8_t>(hex_value(signature_hex[2 * i]) << 4 | hex_value(signature_hex[2 * i + 1]));
    return CRYPTO_memcmp(offered.data(), expected.bytes.data(), offered.size()) == 0;
}

}  // namespace ombrix
