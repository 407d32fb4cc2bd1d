#include "engine/common/crypto.hpp"

#include "engine/common/digest.hpp"
#include "engine/compliance/rsa_key.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace ombrix {
namespace {

// Every stage of the library's initialisation that a later call would otherwise
// start: the base, the configuration (read when the first algorithm is fetched),
// the error strings (loaded when a thread records its first error) and the digest
// names (looked up by the signature code).
constexpr std::uint64_t kInitStages =
    OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_DIGESTS;

// The references prepare_crypto keeps: they hold the algorithm objects, and the
// provider behind them, for the life of the process.
struct Kept {
    EVP_MD* sha256 = nullptr;
    EVP_MD* md5 = nullptr;
    EVP_KEYMGMT* rsa_keys = nullptr;
    EVP_SIGNATURE* rsa_signature = nullptr;

    Kept() = default;
    Kept(const Kept&) = delete;
    Kept& operator=(const Kept&) = delete;
    ~Kept() {
        EVP_MD_free(sha256);
        EVP_MD_free(md5);
        EVP_KEYMGMT_free(rsa_keys);
        EVP_SIGNATURE_free(rsa_signature);
    }
};

std::mutex g_prepare;
std::atomic<const Kept*> g_kept{nullptr};  // published once, never freed
// The set-up's own trial calls run before g_kept is published, on its thread only.
thread_local const Kept* t_trying = nullptr;

const Kept& kept() {
    const Kept* k = g_kept.load(std::memory_order_acquire);
    if (!k) [[unlikely]] {
        k = t_trying;
        if (!k) throw std::runtime_error("the crypto library was used before its set-up");
    }
    return *k;
}

// A set-up step failed: std::bad_alloc when the library recorded an allocation
// failure, else std::runtime_error naming the step and the library's first reason.
[[noreturn]] void setup_failed(const char* step) {
    const unsigned long first = ERR_peek_error();
    if (take_crypto_errors({}).allocation_failure) throw std::bad_alloc();
    std::string message = std::string(step) + " failed";
    if (first) {
        char reason[256];
        ERR_error_string_n(first, reason, sizeof reason);
        message = message + " (" + reason + ")";
    }
    throw std::runtime_error(message);
}

// A throw-away RSA public key, modulus 2^2047 + 1 and exponent 65537, as a PKCS#1
// "RSA PUBLIC KEY" PEM block.
std::string throwaway_rsa_key_pem() {
    std::vector<unsigned char> der = {
        0x30, 0x82, 0x01, 0x0A,             // SEQUENCE, 266 bytes
        0x02, 0x82, 0x01, 0x01, 0x00, 0x80  // INTEGER, 257 bytes: a sign byte, then 2^2047 ...
    };
    der.resize(der.size() + 254);
    der.push_back(0x01);                                    // ... + 1
    der.insert(der.end(), {0x02, 0x03, 0x01, 0x00, 0x01});  // INTEGER 65537
    std::string base64(4 * ((der.size() + 2) / 3) + 1, '\0');
    base64.resize(static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), der.data(), static_cast<int>(der.size()))));
    std::string pem = "-----BEGIN RSA PUBLIC KEY-----\n";
    for (std::size_t at = 0; at < base64.size(); at += 64) pem += base64.substr(at, 64) + "\n";
    return pem + "-----END RSA PUBLIC KEY-----\n";
}

// Each path the digests and the RS256 check take, once: a digest of each
// algorithm (SHA-256 on a context used twice, as HMAC uses it), and a PEM read, a
// key decode and an RS256 check of a signature that does not verify.
void try_each_path() {
    const std::uint8_t text[] = {'a', 'b', 'c'};
    md5(text);
    Sha256Context twice;
    for (int round = 0; round < 2; ++round) {
        twice.start();
        twice.update(text, sizeof text);
        twice.finish();
    }

    const std::string pem = throwaway_rsa_key_pem();
    std::uint8_t signature[256] = {};
    signature[255] = 2;  // a value whose check runs the whole public-key operation
    try {
        const RsaPublicKey key =
            RsaPublicKey::from_pem({reinterpret_cast<const std::uint8_t*>(pem.data()), pem.size()});
        if (key.verify_rs256("abc", signature)) throw std::runtime_error("a forged RS256 signature verified");
    } catch (const KeyError& e) {
        throw std::runtime_error("a sample RSA key was refused: " + e.description);
    }
}

}  // namespace

void prepare_crypto() {
    const std::lock_guard lock(g_prepare);
    if (g_kept.load(std::memory_order_acquire)) return;
    const CryptoErrorScope scope;
    if (OPENSSL_init_crypto(kInitStages, nullptr) != 1) setup_failed("libcrypto's initialisation");
    auto fetched = std::make_unique<Kept>();
    fetched->sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    fetched->md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    fetched->rsa_keys = EVP_KEYMGMT_fetch(nullptr, "RSA", nullptr);
    fetched->rsa_signature = EVP_SIGNATURE_fetch(nullptr, "RSA", nullptr);
    if (!fetched->sha256 || !fetched->md5 || !fetched->rsa_keys || !fetched->rsa_signature)
        setup_failed("fetching SHA-256, MD5 and RSA");

    struct Trying {
        explicit Trying(const Kept* k) { t_trying = k; }
        ~Trying() { t_trying = nullptr; }
    };
    {
        const Trying trying(fetched.get());
        try_each_path();
    }
    g_kept.store(fetched.release(), std::memory_order_release);
}

const evp_md_st* kept_digest(DigestAlgorithm algorithm) {
    const Kept& k = kept();
    return algorithm == DigestAlgorithm::Md5 ? k.md5 : k.sha256;
}

void require_crypto_prepared() { kept(); }

CryptoErrorScope::CryptoErrorScope() { ERR_clear_error(); }
CryptoErrorScope::~CryptoErrorScope() { ERR_clear_error(); }

CryptoErrors take_crypto_errors(std::initializer_list<int> libraries) {
    CryptoErrors out;
    while (const unsigned long e = ERR_get_error()) {
        // In 3.0 the reason carries its flags: ERR_R_MALLOC_FAILURE compares whole,
        // and the reasons common to all libraries ("BN lib", "internal error", ...)
        // are flagged as such.
        if (ERR_GET_REASON(e) == ERR_R_MALLOC_FAILURE)
            out.allocation_failure = true;
        else if (std::find(libraries.begin(), libraries.end(), ERR_GET_LIB(e)) != libraries.end() &&
                 !ERR_COMMON_ERROR(e))
            out.library_reason = true;
    }
    return out;
}

void crypto_ran_out_of_memory() {
    ERR_clear_error();
    throw std::bad_alloc();
}

}  // namespace ombrix
