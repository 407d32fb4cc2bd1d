// Request signing: the canonical text of a request, its HMAC-SHA256 signature and
// the constant-time check of an offered signature.
//
// These are plain functions of their arguments: no clock is read and no nonce is
// kept, so a fresh timestamp and an unused nonce are for the caller to check.
#pragma once

#include "engine/common/digest.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ombrix {

// "METHOD\npath\nsha256-hex(body)\ntimestamp\nnonce": the method's ASCII letters
// upper-cased, every other field as given. A line feed inside the method, path,
// timestamp or nonce would let one signature cover a different split of the same
// text, so it is refused with Failure::value.
std::string canonical_request(std::string_view method, std::string_view path, std::span<const std::uint8_t> body,
                              std::string_view timestamp, std::string_view nonce);

// HMAC-SHA256 (RFC 2104): a key longer than the 64-byte block is first replaced by
// its SHA-256 digest.
Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::string_view message);

// The tag of `canonical` as 64 lower-case hex digits.
std::string sign_request(std::span<const std::uint8_t> secret, std::string_view canonical);

// Whether `signature_hex` (hex digits of either case) is the tag of `canonical`.
// Malformed hex, a length other than 32 bytes and a text that is not five
// line-feed-separated fields give false; the tag comparison takes the same time
// whichever byte differs first. Running out of memory throws std::bad_alloc: a
// valid signature is never answered false for want of memory.
bool verify_request(std::span<const std::uint8_t> secret, std::string_view canonical, std::string_view signature_hex);

}  // namespace ombrix
