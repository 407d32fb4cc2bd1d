// The fixed RSA key of the token targets: its public half, and one RS256
// signature made with its private half (token_key.pem, from which the token seeds
// are minted), so that fuzzed inputs reach the signature check and seeds pass it.
#pragma once

#include <string_view>

namespace ombrix_fuzz {

inline constexpr std::string_view kTokenPublicKeyPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAzwKuddiOqJ0XRgfoyYBp\n"
    "7PwI8AvvTWf+JfATx5P0RhYJQKMpnSQvb6xB+kgfhEb+5Lb1+HfD3o7sghgHkz6P\n"
    "R98+M9J5JEjGHoUhG9IGwv3OmKyJgkImSCn85c5yVfyGQ/3WMQeqikQCyoMoYSGT\n"
    "2AlN/o8+KrBJBn2p5en4cd3ZcyDnUYivUHQQCeGMiEVfeNJyXESKMvfpl/Sjlcm/\n"
    "zyKv6ZZXXRoWBHXuz8R+T1JbwVKcdDDtnDQGs+LMH5Vi31MG6RKggIg2y2xTwtda\n"
    "PFnV2N12ttP9seqmGL/ExdPW1dOYyBfoQfXRoRRtcznyZmZNYIK7pTsJUCvftP3g\n"
    "fwIDAQAB\n"
    "-----END PUBLIC KEY-----\n";

// The RS256 signature of the four bytes "fuzz", in hex.
inline constexpr std::string_view kSignatureOfFuzzHex =
    "be2b5ef9fee5addccd73e555f71812bfe8b4bfab7166104f20d43e2c2051a0be9e880e0314fc3195587b5c22791e523c3ab9c921a42ec755"
    "aea9ce6da57126176081967152f580c71cb1aaa6dbef42b860e289bcd65725a9cc461b4ba4338b290d87d9edaeb6b6ee402932551b8ca6c3"
    "1c1a6e5b9fbdb78bfd0519864e12da3df692d1d3dd06af143fd3f7c4eebdc67a386bc29f9e65636be36854306ea9aec9d8075572a9cb1bc3"
    "4dd8c6ab511e15a5a7516020184dd71c424e79f33a911fc5c81d75a274c72125aad95262e118184e003e781edad38b8fe425c3e5a38c784c"
    "415838104ac7a68f51f22ed24d4aa70fff97dd151903dd012f12a8c34d78f7e5";

}  // namespace ombrix_fuzz
