// The user-token verifier under a fixed key, entered three ways by the input's
// first byte (the rest is the input proper):
//   0  a token text as it arrives;
//   1  header JSON, NUL, payload JSON, NUL, signature bytes, each base64url-encoded
//      here and joined with dots, so the fuzzer works on the JSON directly and
//      reaches the header checks and the signature check;
//   2  a decoded payload, handed to the claims step, which a fuzzed token cannot
//      reach past the signature check.
// Every input is accepted claims or a TokenFailure.
#include "engine/common/text.hpp"
#include "engine/compliance/user_token.hpp"
#include "fuzz/target.hpp"
#include "fuzz/token_key.hpp"

using namespace ombrix;
using ombrix_fuzz::require;

namespace {

// 2023-11-14; the seeds' expiry claims lie on both sides of it.
std::int64_t fixed_now() { return 1'700'000'000; }

const std::span<const std::uint8_t> kKey(reinterpret_cast<const std::uint8_t*>(ombrix_fuzz::kTokenPublicKeyPem.data()),
                                         ombrix_fuzz::kTokenPublicKeyPem.size());

std::string assembled_token(std::string_view fields) {
    const auto parts = ombrix_fuzz::split_at_nul(fields, 2);
    return ombrix_fuzz::base64(parts[0], true) + "." + ombrix_fuzz::base64(parts[1], true) + "." +
           ombrix_fuzz::base64(parts[2], true);
}

}  // namespace

OMBRIX_FUZZ_TARGET("token") {
    if (data.empty()) return;
    const std::string_view rest = ombrix_fuzz::text_of(data.subspan(1));
    UserClaims claims;
    try {
        switch (data[0] % 3) {
            case 0: claims = verify_user_token(rest, kKey, &fixed_now); break;
            case 1: claims = verify_user_token(assembled_token(rest), kKey, &fixed_now); break;
            default: claims = check_user_claims(rest, &fixed_now); break;
        }
    } catch (const TokenFailure& f) {
        require(!f.message.empty(), "a refusal says why");
        require((f.kind == TokenFailure::Kind::Expired) == (f.message == "User JWT expired"),
                "only an expired token is reported as expired");
        return;
    }
    require(claims.expiry >= fixed_now(), "accepted claims have not expired");
    require(!find_utf8_fault(claims.subject), "the subject is UTF-8");
    for (const std::string& s : claims.scope) require(!find_utf8_fault(s), "the scope's items are UTF-8");
}
