// Version-7 UUIDs for memory identifiers.
#pragma once

#include <string>

namespace ombrix {

// A fresh UUIDv7 in its 36-character lower-case hyphenated form.
//
// Bytes 0-5 hold the Unix time in milliseconds (big-endian); then the version
// nibble 7, a 42-bit counter (12 bits before the variant bits 10, 30 after them)
// and 32 random bits. The counter is one per process, guarded by a lock together
// with the last millisecond used: a later millisecond restarts it from 41 random
// bits; the same millisecond, or a clock that went back, raises it by one and keeps
// the last millisecond; a counter that would pass 42 bits moves the time used on by
// one millisecond and restarts. Ids of one process thus carry non-decreasing times.
//
// Randomness comes from getrandom(2). A clock before the Unix epoch or a failing
// random source throws std::runtime_error.
std::string new_uuid_v7();

}  // namespace ombrix
