// The crypto library (OpenSSL libcrypto): its one-time set-up, the algorithms kept
// from it, and the reading of its per-thread error queue.
//
// libcrypto does its one-time work (initialisation, the configuration and the
// default provider, algorithm objects, the run-once steps inside the key and
// signature code) at the first call that needs it, and a run-once step that fails
// for want of memory is never retried: the library stays broken for the life of the
// process. So prepare_crypto does all of it up front, at import, where a failure
// fails the import; no later call sets anything up.
#pragma once

#include <initializer_list>

struct evp_md_st;  // OpenSSL's EVP_MD

namespace ombrix {

enum class DigestAlgorithm { Md5, Sha256 };

// Initialises libcrypto, fetches and keeps SHA-256, MD5 and what the RS256 check
// needs, and runs each digest and an RS256 check once, so that every one-time step
// on the paths later calls take has run. Idempotent and thread-safe. On failure it
// keeps nothing (a later call tries again) and throws std::bad_alloc when the
// library ran out of memory, std::runtime_error otherwise; the error queue is left
// empty either way.
void prepare_crypto();

// The algorithm kept by prepare_crypto. Before it has succeeded this throws
// std::runtime_error (a broken invariant), never sets anything up.
const evp_md_st* kept_digest(DigestAlgorithm algorithm);

// Throws std::runtime_error unless prepare_crypto has succeeded.
void require_crypto_prepared();

// Empties the calling thread's error queue when made and when destroyed: a call
// neither misreads errors another user of the library left in the same thread
// (Python's ssl and hashlib share it) nor leaves its own behind.
class CryptoErrorScope {
public:
    CryptoErrorScope();
    ~CryptoErrorScope();
    CryptoErrorScope(const CryptoErrorScope&) = delete;
    CryptoErrorScope& operator=(const CryptoErrorScope&) = delete;
};

// What the calling thread's error queue held; taking it empties the queue.
struct CryptoErrors {
    bool allocation_failure = false;  // ERR_R_MALLOC_FAILURE, recorded by any library
    bool library_reason = false;      // a reason of one of the libraries asked about, its own
};
CryptoErrors take_crypto_errors(std::initializer_list<int> libraries);  // ERR_LIB_* numbers

// Empties the error queue and throws std::bad_alloc.
[[noreturn]] void crypto_ran_out_of_memory();

}  // namespace ombrix
