/*
 * Builds an EngineError's Python-level message: a fixed prefix per kind before its text, and for
 * DimensionMismatch the context with the expected and received counts.
 */
#include "engine/common/error.hpp"

namespace ombrix {

std::string EngineError::message() const {
    switch (kind_) {
        case Kind::Configuration: return "configuration error: " + text_;
        case Kind::Embedding: return "embedding error: " + text_;
        case Kind::StateCorruption: return "state corruption detected: " + text_;
        case Kind::DimensionMismatch:
            return "dimension mismatch in " + text_ + ": expected " + std::to_string(expected_) +
                   ", got " + std::to_string(got_);
        case Kind::InvalidInput: return "invalid input: " + text_;
    }
    // Reached only by a kind outside the enumerators; the bare text is returned.
    return text_;
}

}  // namespace ombrix
