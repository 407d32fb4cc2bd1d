// Verification of RS256-signed user tokens (compact JWS, RFC 7515/7519).
//
// The algorithm is pinned to RS256 whatever the header says, the key is the one
// the caller passes (read anew on every call), and header members such as "jwk",
// "jku", "x5u" or "kid" change nothing. Checks run in a fixed order: key, token
// shape and base64url, header, algorithm, signature, claims, expiry, not-before,
// audience, subject; so a forged token never reaches the claims, and an expired
// token is reported as expired whatever else is wrong with its claims.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix {

struct UserClaims {
    std::string subject;
    std::int64_t expiry = 0;
    std::optional<std::int64_t> issued_at;
    std::vector<std::string> scope;
};

// Why a token is refused, with the message the caller shows. Messages never quote
// the token, a claim value or the key.
struct TokenFailure {
    enum class Kind { Expired, Invalid };
    Kind kind;
    std::string message;
};

// Whole seconds since the Unix epoch, read from the wall clock.
std::int64_t unix_seconds_now();

using UnixClock = std::int64_t (*)();

// Checks `token` against the RSA public key in `public_key_pem` and returns its
// claims; throws TokenFailure. `now` is read once, when the expiry is checked.
// Running out of memory throws std::bad_alloc, never a TokenFailure: a token whose
// signature could not be checked is not an invalid one.
UserClaims verify_user_token(std::string_view token, std::span<const std::uint8_t> public_key_pem,
                             UnixClock now = &unix_seconds_now);

// The last step of verify_user_token: reads the decoded payload of a token whose
// signature has been checked and checks its claims; throws TokenFailure. Declared
// here so that the claims can be exercised without a signing key.
UserClaims check_user_claims(std::string_view payload, UnixClock now);

}  // namespace ombrix
