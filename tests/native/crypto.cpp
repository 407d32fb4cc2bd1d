// Every use of the crypto library with each of the library's own allocations
// failing in turn: HMAC signing and verification, the RS256 check of a token, the
// packet checksum and the snapshot digests. A run ends in std::bad_alloc or the
// right answer (a valid signature or token is never called invalid), leaves the
// library's error queue empty, and the same call with allocation restored answers
// right. The library's allocation functions are the test program's own, installed
// by main before anything uses the library.
#include "check.hpp"
#include "fault_alloc.hpp"
#include "engine/common/digest.hpp"
#include "engine/compliance/signing.hpp"
#include "engine/compliance/user_token.hpp"
#include "engine/core/update.hpp"
#include "engine/cortex/packet.hpp"
#include "engine/snapshot/checksum.hpp"
#include "fuzz/token_key.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constinit native::FaultyAllocator g_faults;

void* crypto_malloc(std::size_t size, const char*, int) {
    if (g_faults.refuse()) return nullptr;
    void* p = std::malloc(size ? size : 1);
    if (p) g_faults.allocated();
    return p;
}

void crypto_free(void* p, const char*, int) {
    if (!p) return;
    g_faults.freed();
    std::free(p);
}

void* crypto_realloc(void* p, std::size_t size, const char* file, int line) {
    if (!p) return crypto_malloc(size, file, line);
    if (size == 0) {
        crypto_free(p, file, line);
        return nullptr;
    }
    return g_faults.refuse() ? nullptr : std::realloc(p, size);
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The token target's clock and its seed token with every claim, signed by the
// fixed key (tests/fuzz/token_key.pem).
std::int64_t fixed_now() { return 1'700'000'000; }

std::string seed_token() {
    std::ifstream in(std::string(OMBRIX_FUZZ_DIR) + "/corpus/token/token-all-claims", std::ios::binary);
    const std::string seed{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return seed.empty() ? seed : seed.substr(1);  // the first byte picks the target's entry
}

std::string user_token_answer(const std::string& token) {
    try {
        const std::span<const std::uint8_t> key = bytes_of(ombrix_fuzz::kTokenPublicKeyPem);
        return "claims of " + ombrix::verify_user_token(token, key, &fixed_now).subject;
    } catch (const ombrix::TokenFailure& f) {
        return f.message;
    }
}

ombrix::StatePtr small_state() {
    ombrix::QORConfig config;
    config.dimension = 4;
    const ombrix::StatePtr state = ombrix::new_state(config);
    for (int i = 0; i < 3; ++i)
        ombrix::update_state(*state, {.input = ombrix::Vector{1.0, 0.5 * i, -1.0, 0.25}, .text = "turn"}, false);
    return state;
}

// Each slot of the error queue keeps its text buffer, once it has carried an
// error's data, for the thread's life. Every slot gets one here, so that a run
// which leaves a block behind has leaked it.
void settle_the_error_queue() {
    for (int i = 0; i < ERR_NUM_ERRORS; ++i) ERR_raise_data(ERR_LIB_USER, 1, "settled");
    ERR_clear_error();
}

// A use of the library, as the text of its answer.
struct CryptoCall {
    const char* what;
    std::function<std::string()> answer;
};

void test_each_call_survives_a_failed_library_allocation() {
    // RFC 4231 test case 6: a key longer than the block is hashed first.
    const std::string long_key(131, '\xaa');
    const std::string canonical = ombrix::canonical_request("POST", "/v1/state", bytes_of("{}"), "1700000000", "n-1");
    const std::string tag = ombrix::sign_request(bytes_of("secret"), canonical);
    std::string wrong_tag = tag;
    wrong_tag[10] = wrong_tag[10] == '0' ? '1' : '0';
    const std::string token = seed_token();
    std::string forged = token;
    char& changed = forged[forged.rfind('.') + 10];  // six bits of the signature
    changed = changed == 'A' ? 'B' : 'A';
    const ombrix::StatePtr state = small_state();
    const ombrix::Vector vector{1.0, -0.0, 3.5, 1e300};
    settle_the_error_queue();

    const std::vector<CryptoCall> calls = {
        {"HMAC signing",
         [&] {
             return ombrix::sign_request(bytes_of(long_key), "Test Using Larger Than Block-Size Key - Hash Key First");
         }},
        {"HMAC verification of a valid signature",
         [&] { return std::to_string(ombrix::verify_request(bytes_of("secret"), canonical, tag)); }},
        {"HMAC verification of a wrong signature",
         [&] { return std::to_string(ombrix::verify_request(bytes_of("secret"), canonical, wrong_tag)); }},
        {"RS256 check of a valid token", [&] { return user_token_answer(token); }},
        {"RS256 check of a forged token", [&] { return user_token_answer(forged); }},
        {"packet checksum",
         [&] {
             const auto packet = ombrix::new_packet("p", "a", "b", ombrix::TransferType::FullState, vector, {}, 1.0);
             return packet.checksum + std::to_string(ombrix::verify_integrity(packet));
         }},
        {"snapshot checksum", [&] { return ombrix::snapshot_checksum(*state, true, true); }},
        {"vector SHA-256", [&] { return ombrix::to_hex(ombrix::vector_sha256(vector)); }},
        {"default semantic hash", [&] { return ombrix::default_semantic_hash(vector); }},
    };
    const std::vector<std::string> known = {
        "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54", "1", "0", "claims of bob",
        "user JWT signature is invalid"};

    for (std::size_t i = 0; i < calls.size(); ++i) {
        const CryptoCall& call = calls[i];
        const std::string expected = call.answer();
        if (i < known.size()) native::expect_eq(expected, known[i], call.what);
        const auto answers_right = [&] {
            try {
                return call.answer() == expected;
            } catch (...) {
                return false;
            }
        };
        native::fail_each_allocation(
            call.what,
            [&] {
                const std::string got = call.answer();
                if (got != expected) throw std::logic_error("answered " + got);
            },
            [&] { return ERR_peek_error() == 0 && answers_right(); }, g_faults);
    }
}

}  // namespace

bool install_crypto_allocator() { return CRYPTO_set_mem_functions(crypto_malloc, crypto_realloc, crypto_free) == 1; }

void crypto_checks() { test_each_call_survives_a_failed_library_allocation(); }
