// RSA public keys read from PEM, entered three ways by the input's first byte (the
// rest is the input proper):
//   0  a PEM text as it arrives;
//   1  DER, wrapped here into a "PUBLIC KEY" block;
//   2  DER, wrapped here into an "RSA PUBLIC KEY" block;
// so the fuzzer works on the DER layers directly as well as on the PEM framing.
// Every input is a key or a KeyError; a key read is used for a signature check,
// which the fixed key must pass.
#include "engine/common/text.hpp"
#include "engine/compliance/rsa_key.hpp"
#include "fuzz/target.hpp"
#include "fuzz/token_key.hpp"

#include <vector>

using namespace ombrix;
using ombrix_fuzz::require;

namespace {

std::string pem_block(std::string_view der, std::string_view label) {
    const std::string body = ombrix_fuzz::base64(der, false);
    std::string out = "-----BEGIN " + std::string(label) + "-----\n";
    for (std::size_t at = 0; at < body.size(); at += 64) out += body.substr(at, 64) + "\n";
    return out + "-----END " + std::string(label) + "-----\n";
}

std::vector<std::uint8_t> signature_of_fuzz() {
    std::vector<std::uint8_t> out;
    const std::string_view hex = ombrix_fuzz::kSignatureOfFuzzHex;
    for (std::size_t k = 0; k + 1 < hex.size(); k += 2)
        out.push_back(static_cast<std::uint8_t>(hex_digit_value(hex[k]) << 4 | hex_digit_value(hex[k + 1])));
    return out;
}

const std::vector<std::uint8_t> kSignature = signature_of_fuzz();

}  // namespace

OMBRIX_FUZZ_TARGET("rsa_key") {
    if (data.empty()) return;
    const std::string_view rest = ombrix_fuzz::text_of(data.subspan(1));
    std::string pem;
    switch (data[0] % 3) {
        case 0: pem = rest; break;
        case 1: pem = pem_block(rest, "PUBLIC KEY"); break;
        default: pem = pem_block(rest, "RSA PUBLIC KEY"); break;
    }
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(pem.data()), pem.size());
    try {
        const RsaPublicKey key = RsaPublicKey::from_pem(bytes);
        const bool verified = key.verify_rs256("fuzz", kSignature);
        if (pem == ombrix_fuzz::kTokenPublicKeyPem) require(verified, "the fixed key verifies its own signature");
    } catch (const KeyError& e) {
        require(!e.description.empty(), "a refused key says why");
    }
}
