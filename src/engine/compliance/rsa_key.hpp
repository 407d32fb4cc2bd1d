// RSA public keys read from PEM, and the RS256 signature check
// (RSASSA-PKCS1-v1_5 with SHA-256) through OpenSSL.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace ombrix {

// Why a PEM text gives no usable key, without quoting any of it.
struct KeyError {
    std::string description;
};

// Shortest modulus accepted for user-token keys.
inline constexpr std::size_t kMinRsaBits = 2048;

class RsaPublicKey {
public:
    // The first PEM block of `pem`: a PKCS#1 "RSA PUBLIC KEY" or an X.509
    // SubjectPublicKeyInfo "PUBLIC KEY" holding an rsaEncryption key, whose
    // modulus has at least kMinRsaBits bits and whose public exponent is odd and
    // above 1. Anything else (another algorithm, RSA-PSS included) throws KeyError.
    // Running out of memory throws std::bad_alloc here and in verify_rs256, which
    // (like every use of the crypto library) needs prepare_crypto to have run.
    static RsaPublicKey from_pem(std::span<const std::uint8_t> pem);

    // Whether `signature` is a valid RS256 signature of `data` under this key.
    bool verify_rs256(std::string_view data, std::span<const std::uint8_t> signature) const;

private:
    struct Free {
        void operator()(evp_pkey_st* key) const;
    };
    explicit RsaPublicKey(evp_pkey_st* key) : key_(key) {}
    std::unique_ptr<evp_pkey_st, Free> key_;
};

}  // namespace ombrix
