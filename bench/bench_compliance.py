"""Request signing against Python's `hmac`, and the RS256 user-token check against
PyJWT's `jwt.decode` given the same PEM bytes (skipped where PyJWT is not installed)."""
import base64
import hmac
import json
import statistics
import time

import ombrix._core as core

ROUNDS = 31


def per_call_us(fns, inner):
    """Median microseconds per call of each fn, sampled in alternation so that both
    sides of a ratio meet the same machine load."""
    samples = [[] for _ in fns]
    for _ in range(ROUNDS):
        for fn, out in zip(fns, samples):
            t0 = time.perf_counter()
            for _ in range(inner):
                fn()
            out.append((time.perf_counter() - t0) / inner)
    return [statistics.median(s) * 1e6 for s in samples]


def bench_signing():
    secret = bytes(range(32))
    # A canonical text of exactly 1,024 characters: the path fills what the other fields leave.
    fixed = core._internal_hmac_canonical("POST", "", b"{}", "1700000000", "0f8e7d6c5b4a")
    text = core._internal_hmac_canonical("POST", "/" + "p" * (1024 - len(fixed) - 1), b"{}", "1700000000",
                                         "0f8e7d6c5b4a")
    assert len(text) == 1024

    def ours():
        core._internal_hmac_verify(secret, text, core._internal_hmac_sign(secret, text))

    def python():
        tag = hmac.new(secret, text.encode(), "sha256").hexdigest()
        hmac.compare_digest(hmac.new(secret, text.encode(), "sha256").hexdigest(), tag)

    a, b = per_call_us([ours, python], inner=2000)
    print(f"sign + verify, 1 KB canonical text: {a:.2f} us; hmac + compare_digest: {b:.2f} us; "
          f"ratio {a / b:.2f}x (target <= 0.7x)")


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def bench_tokens():
    try:
        import jwt
        from cryptography.hazmat.primitives import hashes, serialization
        from cryptography.hazmat.primitives.asymmetric import padding, rsa
    except ImportError:
        print("user token check: PyJWT / cryptography not installed, skipped")
        return
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    public = key.public_key()
    pem = public.public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)
    claims = {"sub": "user-1234", "exp": int(time.time()) + 3600, "iat": int(time.time()), "scope": ["read", "write"]}
    token = jwt.encode(claims, key, algorithm="RS256")
    header, payload, signature = token.split(".")
    # Refused after the RSA check (a wrong signature) and before it (a header naming
    # another algorithm): their difference is the RSA verification itself.
    wrong_signature = header + "." + payload + "." + ("A" if signature[0] != "A" else "B") + signature[1:]
    other_alg = b64url(json.dumps({"alg": "HS256", "typ": "JWT"}).encode()) + "." + payload + "." + signature
    signing_input = (header + "." + payload).encode()
    raw_signature = base64.urlsafe_b64decode(signature + "==")

    def ours():
        core._internal_verify_user_rs256_jwt(token, pem)

    def pyjwt():
        jwt.decode(token, pem, algorithms=["RS256"])

    def refused(t):
        def call():
            try:
                core._internal_verify_user_rs256_jwt(t, pem)
            except core.TokenError:
                pass
        return call

    def bare_rsa():
        public.verify(raw_signature, signing_input, padding.PKCS1v15(), hashes.SHA256())

    a, b, after, before, rsa_only = per_call_us(
        [ours, pyjwt, refused(wrong_signature), refused(other_alg), bare_rsa], inner=50)
    print(f"user token check, 2048-bit RS256: {a:.1f} us; jwt.decode with the same PEM: {b:.1f} us; "
          f"ratio {a / b:.2f}x (target <= 0.5x)")
    print(f"  RSA verification (wrong signature minus refused before it): {after - before:.1f} us, "
          f"{(after - before) / a:.0%} of the check; cryptography's bare verify with a loaded key: {rsa_only:.1f} us")


def main():
    bench_signing()
    bench_tokens()


if __name__ == "__main__":
    main()
