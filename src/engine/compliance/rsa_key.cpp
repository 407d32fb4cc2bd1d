#include "engine/compliance/rsa_key.hpp"

#include "engine/common/crypto.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <new>

namespace ombrix {
namespace {

template <class T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;

void free_openssl(char* p) { OPENSSL_free(p); }
void free_openssl(unsigned char* p) { OPENSSL_free(p); }

// One PEM block as PEM_read_bio hands it out.
struct PemBlock {
    std::unique_ptr<char, Deleter<char, free_openssl>> name;
    std::unique_ptr<char, Deleter<char, free_openssl>> header;
    std::unique_ptr<unsigned char, Deleter<unsigned char, free_openssl>> data;
    long length = 0;
};

// PEM_read_bio's first block of `pem` into `block`; false when it gave none.
bool try_read_pem(std::span<const std::uint8_t> pem, PemBlock& block) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) throw std::bad_alloc();
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    const int ok = PEM_read_bio(bio.get(), &name, &header, &data, &length);
    block.name.reset(name);
    block.header.reset(header);
    block.data.reset(data);
    block.length = length;
    return ok == 1 && name && data && length >= 0;
}

// Whether the crypto library can allocate `size` bytes now.
bool library_can_allocate(std::size_t size) {
    void* p = OPENSSL_malloc(size);
    OPENSSL_free(p);
    return p != nullptr;
}

PemBlock read_pem(std::span<const std::uint8_t> pem) {
    if (pem.size() > INT_MAX) throw KeyError{"PEM text too long"};
    PemBlock block;
    for (int attempt = 1;; ++attempt) {
        if (try_read_pem(pem, block)) return block;
        // A text without a usable block leaves a reason of the PEM library's own
        // ("no start line", "bad base64 decode", ...), save a block with an empty
        // body, which leaves nothing; so do two of the reader's allocations (its
        // decoder's context, the data's buffer). A second silent failure is the
        // text's, unless the library cannot allocate as much as those asked.
        const CryptoErrors errors = take_crypto_errors({ERR_LIB_PEM});
        if (errors.allocation_failure) throw std::bad_alloc();
        if (errors.library_reason) throw KeyError{"no PEM block found"};
        if (attempt == 2) {
            if (!library_can_allocate(pem.size() + 128)) throw std::bad_alloc();
            throw KeyError{"no PEM block found"};
        }
    }
}

// A DER element: its contents, with `rest` moved past it. Definite minimal
// lengths only, as DER requires.
using Der = std::span<const std::uint8_t>;

bool read_element(Der& rest, std::uint8_t tag, Der& contents) {
    if (rest.size() < 2 || rest[0] != tag) return false;
    std::size_t header = 2;
    std::size_t length = rest[1];
    if (length >= 0x80) {
        const std::size_t count = length & 0x7F;
        if (count == 0 || count > 4 || rest.size() < 2 + count || rest[2] == 0) return false;
        length = 0;
        for (std::size_t k = 0; k < count; ++k) length = length << 8 | rest[2 + k];
        if (length < 0x80) return false;
        header += count;
    }
    if (rest.size() - header < length) return false;
    contents = rest.subspan(header, length);
    rest = rest.subspan(header + length);
    return true;
}

// rsaEncryption, 1.2.840.113549.1.1.1.
constexpr std::uint8_t kRsaEncryption[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};

// OpenSSL 3's generic key decoder takes about 0.2 ms per key, several times the
// signature check itself. The two DER layers of an RSA public key are few and
// fixed, so they are read and checked here, and OpenSSL's direct PKCS#1 reader
// builds the key.

// The RSAPublicKey inside a SubjectPublicKeyInfo whose algorithm is rsaEncryption.
Der rsa_key_of_spki(Der der) {
    Der spki, algorithm, bits, oid, params;
    const KeyError invalid{"invalid SubjectPublicKeyInfo encoding"};
    if (!read_element(der, 0x30, spki) || !der.empty()) throw invalid;
    if (!read_element(spki, 0x30, algorithm) || !read_element(spki, 0x03, bits) || !spki.empty()) throw invalid;
    if (!read_element(algorithm, 0x06, oid)) throw invalid;
    if (!std::equal(oid.begin(), oid.end(), std::begin(kRsaEncryption), std::end(kRsaEncryption)))
        throw KeyError{"not an RSA key"};
    if (!read_element(algorithm, 0x05, params) || !params.empty() || !algorithm.empty()) throw invalid;
    if (bits.empty() || bits[0] != 0) throw invalid;  // no unused bits
    return bits.subspan(1);
}

// A DER INTEGER that must be positive: its magnitude, big-endian, without the
// sign byte. DER's minimal form is required.
bool read_positive_integer(Der& rest, Der& magnitude) {
    Der contents;
    if (!read_element(rest, 0x02, contents) || contents.empty() || (contents[0] & 0x80)) return false;
    if (contents[0] == 0) {
        if (contents.size() == 1 || !(contents[1] & 0x80)) return false;  // zero, or not minimal
        contents = contents.subspan(1);
    }
    magnitude = contents;
    return true;
}

std::size_t bit_length(Der magnitude) {
    return (magnitude.size() - 1) * 8 + static_cast<std::size_t>(std::bit_width(magnitude[0]));
}

// An RSAPublicKey (PKCS#1): checked here, then handed to OpenSSL.
EVP_PKEY* rsa_key_of_pkcs1(Der der) {
    const KeyError invalid{"invalid RSA public key encoding"};
    Der rest = der, key, modulus, exponent;
    if (!read_element(rest, 0x30, key) || !rest.empty()) throw invalid;
    if (!read_positive_integer(key, modulus) || !read_positive_integer(key, exponent) || !key.empty()) throw invalid;
    const std::size_t bits = bit_length(modulus);
    if (bits < kMinRsaBits)
        throw KeyError{"RSA modulus of " + std::to_string(bits) + " bits is shorter than " +
                       std::to_string(kMinRsaBits) + " bits"};
    // An exponent of 1 would let anyone forge signatures, an even one is no RSA key.
    if (!(exponent.back() & 1) || bit_length(exponent) < 2) throw KeyError{"invalid RSA public exponent"};

    if (der.size() > LONG_MAX) throw invalid;
    const unsigned char* p = der.data();
    EVP_PKEY* made = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
    if (!made) {
        if (take_crypto_errors({}).allocation_failure) throw std::bad_alloc();
        throw invalid;
    }
    if (p != der.data() + der.size()) {
        EVP_PKEY_free(made);
        throw invalid;
    }
    return made;
}

}  // namespace

void RsaPublicKey::Free::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }

RsaPublicKey RsaPublicKey::from_pem(std::span<const std::uint8_t> pem) {
    require_crypto_prepared();
    const CryptoErrorScope scope;
    const PemBlock block = read_pem(pem);
    const Der der(block.data.get(), static_cast<std::size_t>(block.length));
    EVP_PKEY* raw = nullptr;
    if (std::strcmp(block.name.get(), "RSA PUBLIC KEY") == 0)
        raw = rsa_key_of_pkcs1(der);
    else if (std::strcmp(block.name.get(), "PUBLIC KEY") == 0)
        raw = rsa_key_of_pkcs1(rsa_key_of_spki(der));
    else
        throw KeyError{"unsupported PEM block type (expected RSA PUBLIC KEY or PUBLIC KEY)"};
    return RsaPublicKey(raw);
}

bool RsaPublicKey::verify_rs256(std::string_view data, std::span<const std::uint8_t> signature) const {
    const CryptoErrorScope scope;
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx) throw std::bad_alloc();
    EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
    if (EVP_DigestVerifyInit_ex(ctx.get(), &pctx, "SHA256", nullptr, nullptr, key_.get(), nullptr) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
        EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                         reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1)
        return true;
    // No verdict yet. A signature that does not verify always leaves a reason of
    // the RSA library's own (bad signature, wrong length, padding check failed,
    // ...), or of the big-number library's for a modulus no RSA key has (an even
    // one: "no inverse"). Running out of memory leaves many shapes: a malloc
    // failure from one library or another, "initialization error", "unsupported",
    // an empty queue, and sometimes a failure absorbed on the way. This key was
    // decoded and checked here and the algorithms were kept since import, so a
    // check that ends without such a reason ran out of memory; so does one that
    // also recorded an allocation failure, whose verdict cannot be trusted.
    const CryptoErrors errors = take_crypto_errors({ERR_LIB_RSA, ERR_LIB_BN});
    if (errors.library_reason && !errors.allocation_failure) return false;
    throw std::bad_alloc();
}

}  // namespace ombrix
