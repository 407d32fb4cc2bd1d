// Request signing, user tokens and the anonymous-access flag: stateless module
// functions for the package's API layer.
#include "bindings/classes.hpp"
#include "engine/compliance/signing.hpp"
#include "engine/compliance/user_token.hpp"

namespace ombrix::bind {
namespace {

using ByteView = std::span<const std::uint8_t>;

// Argument positions for hmac_canonical, in the order of its Python signature; each get reads the
// argument at that index, so reordering these would hand canonical_request the wrong values.
enum : std::size_t { kMethod, kPath, kBody, kTimestamp, kNonce };

// All five arguments are converted before canonical_request runs, so a type error in any of them
// raises before any canonical text is built; the resulting std::string comes back as Python text.
py::Ref hmac_canonical(const py::Args& a) {
    const std::string method = a.get<std::string>(kMethod);
    const std::string path = a.get<std::string>(kPath);
    // The body is read as a byte view, not as text, so it reaches canonical_request as raw bytes.
    const ByteView body = a.get<ByteView>(kBody);
    const std::string timestamp = a.get<std::string>(kTimestamp);
    const std::string nonce = a.get<std::string>(kNonce);
    return py::text(canonical_request(method, path, body, timestamp, nonce));
}

// hmac_sign takes the first two, hmac_verify all three.
enum : std::size_t { kSecret, kCanonical, kSignatureHex };

// The secret is taken as bytes and the canonical request as text; the tag string from sign_request
// is returned to Python as text.
py::Ref hmac_sign(const py::Args& a) {
    const ByteView secret = a.get<ByteView>(kSecret);
    const std::string canonical = a.get<std::string>(kCanonical);
    return py::text(sign_request(secret, canonical));
}

// Conversion of all three arguments happens before verify_request, so a wrong argument type raises
// instead of producing False; the native boolean result is passed back unchanged.
py::Ref hmac_verify(const py::Args& a) {
    const ByteView secret = a.get<ByteView>(kSecret);
    const std::string canonical = a.get<std::string>(kCanonical);
    const std::string signature_hex = a.get<std::string>(kSignatureHex);
    return py::bool_(verify_request(secret, canonical, signature_hex));
}

// Positions for verify_user_rs256_jwt: the token as text, the key as raw PEM bytes.
enum : std::size_t { kToken, kPublicKeyPem };

py::Ref verify_user_rs256_jwt(const py::Args& a) {
    const std::string token = a.get<std::string>(kToken);
    const ByteView public_key_pem = a.get<ByteView>(kPublicKeyPem);
    // Declared outside the try block so the claims stay in scope for building the dict once
    // verification has succeeded.
    UserClaims claims;
    try {
        claims = verify_user_token(token, public_key_pem);
    } catch (const TokenFailure& f) {
        // Only TokenFailure is caught here; its kind picks the Python exception, Expired giving
        // the expired-token error and every other kind the general token error, each carrying the
        // failure's message. Any other exception type passes through untouched.
        py::raise(f.kind == TokenFailure::Kind::Expired ? py::token_expired_error() : py::token_error(), f.message);
    }
    // Four keys are built from the claims; issued_at is optional, so an absent value becomes None,
    // while expiry is always written as an int and scope as a list of strings.
    return py::Dict()
        .set("subject", py::text(claims.subject))
        .set("expiry_unix", py::int_(claims.expiry))
        .set("issued_at_unix", claims.issued_at ? py::int_(*claims.issued_at) : py::none())
        .set("scope", py::text_list(claims.scope))
        .take();
}

// There is no switch: no build option, environment variable or file turns it on.
py::Ref dev_anonymous_enabled(const py::Args&) { return py::bool_(false); }

// `text` followed by what the signing functions leave to the API layer; kept for
// the life of the process, as method tables need.
const char* with_api_layer_note(const char* text) {
    // The std::string is allocated and never freed so that the returned c_str pointer stays valid
    // for the whole process. Each call makes a new allocation; both callers are static
    // initializers, so each runs once.
    return (new std::string(std::string(text) +
                            "No clock is read and no nonce is kept: refusing stale timestamps and\n"
                            "replayed nonces is the API layer's work."))
        ->c_str();
}

}  // namespace

// A function-local static builds the method definition and its docstring on the first call only;
// the pointer returned stays valid afterwards.
PyMethodDef* internal_hmac_canonical_def() {
    static PyMethodDef def = py::function<&hmac_canonical>(
        "_internal_hmac_canonical(method, path, body, timestamp, nonce)",
        with_api_layer_note("Build the canonical request string used as HMAC input.\n\n"
                            "The method's ASCII letters are upper-cased and the body is replaced by its\n"
                            "SHA-256 hex digest; a method, path, timestamp or nonce that contains a line\n"
                            "feed raises ValueError, so a signed text has one reading only.\n"));
    return &def;
}

PyMethodDef* internal_hmac_sign_def() {
    // The docstring is passed as is, without the API-layer note that the canonical and verify
    // definitions append.
    static PyMethodDef def = py::function<&hmac_sign>("_internal_hmac_sign(secret, canonical)",
                                                      "Sign a canonical request with the user's secret. Returns the\n"
                                                      "32-byte HMAC tag as lowercase hex. Raises MemoryError when\n"
                                                      "memory runs out.");
    return &def;
}

PyMethodDef* internal_hmac_verify_def() {
    // The API-layer note is appended here as for the canonical builder, so the text in Python ends
    // with the clock and nonce remark.
    static PyMethodDef def = py::function<&hmac_verify>(
        "_internal_hmac_verify(secret, canonical, signature_hex)",
        with_api_layer_note("Constant-time signature verification. Never raises; returns\n"
                            "``False`` on malformed input.\n\n"
                            "Any signature that does not match gives False, and so does a canonical text\n"
                            "that is not five line-feed-separated fields. The arguments are still\n"
                            "converted first: one of the wrong kind raises TypeError naming it, and a str\n"
                            "that cannot be encoded as UTF-8 (a lone surrogate) raises UnicodeEncodeError.\n"
                            "Running out of memory raises MemoryError: a valid signature is never\n"
                            "answered False for want of memory.\n"));
    return &def;
}

PyMethodDef* internal_verify_user_rs256_jwt_def() {
    static PyMethodDef def = py::function<&verify_user_rs256_jwt>(
        "_internal_verify_user_rs256_jwt(token, public_key_pem)",
        "Verify an RS256-signed user JWT against a caller-supplied public key.\n\n"
        "Returns a dict of the typed claims (subject, expiry_unix, issued_at_unix,\n"
        "scope). Raises TokenExpiredError for an expired token and TokenError for\n"
        "every other refusal; running out of memory raises MemoryError, so a token\n"
        "whose signature could not be checked is never called invalid. The key (PEM,\n"
        "PKCS#1 or SubjectPublicKeyInfo, RSA of at least 2048 bits) is read on every\n"
        "call, and only RS256 is accepted whatever the token's header says.");
    return &def;
}

// The wrapped function ignores its arguments and returns False on every call.
PyMethodDef* dev_anonymous_enabled_def() {
    static PyMethodDef def = py::function<&dev_anonymous_enabled>(
        "dev_anonymous_enabled()",
        "Report whether anonymous development access is enabled for the package's\n"
        "API login layer.\n\n"
        "It would be true only in a build made with the build-time option\n"
        "`dev-anonymous`, which published builds leave off so that the API layer's\n"
        "switch for anonymous access has no effect. This module is such a build: it\n"
        "has no code path that returns True and reads no environment variable or file.");
    return &def;
}

}  // namespace ombrix::bind
