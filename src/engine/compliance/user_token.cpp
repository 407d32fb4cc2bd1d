/*
 * Verifies a compact RS256 JWT and turns its payload into UserClaims. verify_user_token parses the
 * key first, splits the token at its two dots and decodes each part with strict base64url. It then
 * checks the header and the signature over the header and payload text as they appear in the
 * token, and only then hands the decoded payload to check_user_claims. That function reads the
 * registered claims into RawClaims and applies the time, audience and subject rules against one
 * reading of the injected clock. Every rejection throws TokenFailure, with Expired only for a past
 * `exp`.
 */
#include "engine/compliance/user_token.hpp"

#include "engine/compliance/flat_json.hpp"
#include "engine/compliance/rsa_key.hpp"

#include <chrono>

namespace ombrix {
namespace {

[[noreturn]] void malformed(const std::string& description) {
    throw TokenFailure{TokenFailure::Kind::Invalid, "malformed user JWT: " + description};
}

// Also the answer for a header naming another algorithm: only RS256 is checked.
[[noreturn]] void bad_signature() { throw TokenFailure{TokenFailure::Kind::Invalid, "user JWT signature is invalid"}; }

int base64url_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// Strict base64url: the URL alphabet only, no padding, no line breaks, and zero
// bits left over at the end, so each byte string has exactly one encoding.
bool decode_base64url(std::string_view in, std::string& out) {
    // A length of 1 mod 4 leaves 6 spare bits, which cannot make a byte.
    if (in.size() % 4 == 1) return false;
    out.clear();
    out.reserve(in.size() / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        const int v = base64url_value(c);
        if (v < 0) return false;
        // The mask keeps 16 bits, more than the at most 13 pending (7 left over plus 6 new).
        acc = (acc << 6 | static_cast<std::uint32_t>(v)) & 0xFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>(acc >> bits & 0xFF));
        }
    }
    // Leftover bits must be zero: `QQ` gives 1040, emits 1040 >> 4 = 65 ('A') and leaves 1040 & 15
    // = 0, while `QR` leaves 1 and is refused.
    return (acc & ((1u << bits) - 1)) == 0;
}

FlatJson read_json(const char* what, std::string_view text) {
    // read_flat_json requires valid UTF-8, so it is checked first.
    if (!valid_utf8(text)) malformed(std::string(what) + " is not UTF-8");
    try {
        return read_flat_json(text);
    } catch (const FlatJsonError& e) {
        malformed(std::string(what) + " is not valid JSON: " + e.description);
    }
}

[[noreturn]] void wrong_type(const char* claim, const char* expected, const FlatValue& v) {
    std::string found = kind_name(v.kind);
    if (v.kind == FlatValue::Kind::Array && !v.strings_only) found = "a list holding other items";
    malformed(std::string("invalid type for `") + claim + "`: expected " + expected + ", found " + found);
}

std::int64_t integer_claim(const char* claim, const FlatValue& v) {
    // Number covers fractions, exponents and values outside int64, so `1.0` or `1e3` is refused
    // here.
    if (v.kind != FlatValue::Kind::Integer) wrong_type(claim, "a 64-bit integer", v);
    return v.integer;
}

void check_header(const FlatJson& header) {
    if (header.kind != FlatValue::Kind::Object) malformed("header is not a JSON object");
    const FlatValue* alg = header.find("alg");
    if (!alg) malformed("header has no `alg`");
    if (alg->kind != FlatValue::Kind::String) malformed("header `alg` is not a text");
    // Any other algorithm gets the same answer as a failed signature.
    if (alg->text != "RS256") bad_signature();
    // No extension is understood, so any critical one must be refused (RFC 7515 4.1.11).
    if (header.find("crit")) malformed("header `crit` names extensions that are not supported");
}

// The payload as read, before the registered claims are checked.
struct RawClaims {
    std::optional<std::string> sub;
    std::optional<std::int64_t> exp;
    std::optional<std::int64_t> iat;
    std::optional<std::int64_t> nbf;
    std::vector<std::string> scope;
    bool has_aud = false;
};

RawClaims read_claims(const FlatJson& payload) {
    if (payload.kind != FlatValue::Kind::Object)
        malformed(std::string("invalid type: ") + kind_name(payload.kind) + ", expected struct RawUserClaims");
    RawClaims c;
    for (const auto& [key, v] : payload.members) {
        // Null counts as absent only for `sub`, `iat` and `scope`; a null `exp` or `nbf` fails as
        // the wrong type, any `aud` (null included) is refused later, and unknown keys are
        // ignored.
        const bool null = v.kind == FlatValue::Kind::Null;
        if (key == "sub") {
            if (null) continue;
            if (v.kind != FlatValue::Kind::String) wrong_type("sub", "a text", v);
            c.sub = v.text;
        } else if (key == "exp") {
            c.exp = integer_claim("exp", v);
        } else if (key == "iat") {
            if (!null) c.iat = integer_claim("iat", v);
        } else if (key == "nbf") {
            c.nbf = integer_claim("nbf", v);
        } else if (key == "scope") {
            if (null) continue;
            if (v.kind != FlatValue::Kind::Array || !v.strings_only) wrong_type("scope", "a list of texts", v);
            c.scope = v.strings;
        } else if (key == "aud") {
            c.has_aud = true;
        }
    }
    // A missing `exp` is caught here, before any time check.
    if (!c.exp) malformed("missing field `exp`");
    return c;
}

}  // namespace

std::int64_t unix_seconds_now() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

UserClaims verify_user_token(std::string_view token, std::span<const std::uint8_t> public_key_pem, UnixClock now) {
    // A KeyError becomes a malformed-token failure; std::bad_alloc passes through unchanged.
    const RsaPublicKey key = [&] {
        try {
            return RsaPublicKey::from_pem(public_key_pem);
        } catch (const KeyError& e) {
            malformed("user pubkey: " + e.description);
        }
    }();

    const std::size_t dot1 = token.find('.');
    // dot2 stays npos when there is no first dot, so one test covers zero or one dot; a third dot
    // is refused too.
    const std::size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
    if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
        malformed("token must have three dot-separated parts");
    std::string header, payload, signature;
    if (!decode_base64url(token.substr(0, dot1), header)) malformed("header is not valid base64url");
    if (!decode_base64url(token.substr(dot1 + 1, dot2 - dot1 - 1), payload))
        malformed("payload is not valid base64url");
    if (!decode_base64url(token.substr(dot2 + 1), signature)) malformed("signature is not valid base64url");

    // The header is checked before the signature, so another algorithm never reaches the RSA
    // check.
    check_header(read_json("header", header));
    const std::span<const std::uint8_t> signature_bytes(reinterpret_cast<const std::uint8_t*>(signature.data()),
                                                        signature.size());
    // The signature covers the encoded `header.payload` text, not the decoded bytes, and the
    // payload's JSON is read only after it passes.
    if (!key.verify_rs256(token.substr(0, dot2), signature_bytes)) bad_signature();

    return check_user_claims(payload, now);
}

UserClaims check_user_claims(std::string_view payload, UnixClock now) {
    RawClaims claims = read_claims(read_json("claims", payload));
    if (*claims.exp < 0) malformed("`exp` must not be negative");
    // The clock is read once, so `exp` and `nbf` compare against the same instant.
    const std::int64_t t = now();
    // Expiry is strict: with exp = 100, a time of 100 still passes and 101 fails.
    if (*claims.exp < t) throw TokenFailure{TokenFailure::Kind::Expired, "User JWT expired"};
    if (claims.nbf && *claims.nbf > t) throw TokenFailure{TokenFailure::Kind::Invalid, "user JWT not yet valid"};
    // `aud` and `sub` are checked after the time rules, so an expired token reports Expired even
    // if it also lacks `sub`.
    if (claims.has_aud) malformed("invalid audience: tokens with an `aud` claim are not accepted");
    if (!claims.sub) malformed("user JWT missing required `sub` claim");
    return UserClaims{std::move(*claims.sub), *claims.exp, claims.iat, std::move(claims.scope)};
}

}  // namespace ombrix
