// The two built-in aggregation strategies: a weighted mean of state vectors, and
// single-query dot-product attention whose projection matrices are drawn once from
// the fixed-seed generator, so every instance of the same sizes, in every process,
// has the same matrices.
#pragma once

#include "engine/common/vector.hpp"

#include <cstdint>
#include <optional>
#include <span>

namespace ombrix {

// The weighted-average strategy: its dimension is the length of the zero vector it
// returns for no states.
struct WeightedAverageStrategy {
    std::uint64_t dimension = 384;
};

// The weighted mean of `states`: `dimension` zeros for no states; the output has the
// first state's length, shorter states adding over their own length. With a
// positive total weight each state counts w[j] / total (ValueError when `weights`
// is shorter than `states`); otherwise (no weights given count as n times 1/n, an
// empty, zero, negative or NaN total) the plain mean.
Vector weighted_average(std::span<const Vector> states, const std::optional<Vector>& weights,
                        std::uint64_t dimension);

// The attention strategy's matrices, row-major: query and key `dimension` x
// `attention_dim`, value `dimension` x `dimension`.
struct AttentionWeights {
    Vector query;
    Vector key;
    Vector value;
    std::uint64_t dimension = 0;
    std::uint64_t attention_dim = 0;
};

// Draws the query, key and value matrices in this order, row by row, each entry 0.1
// times a standard normal sample of one generator started from the fixed seed.
// MemoryError (std::bad_alloc) when the sizes cannot be held.
AttentionWeights draw_attention_weights(std::uint64_t attention_dim, std::uint64_t dimension);

// Attention over `states`: `dimension` zeros for none, an exact copy of a single
// state, else the value projections weighted by the softmax of the key projections
// against the projected mean, with the first state's length.
Vector attention_aggregate(const AttentionWeights& weights, std::span<const Vector> states);

// out[j][c] = sum over r < min(len(vectors[j]), rows) of vectors[j][r] * matrix[r][c],
// r increasing, each product rounded before it is added, for c < `columns` (at most
// the matrix's column count). `matrix` is rows x `stride`, row-major.
std::vector<Vector> project_vectors(const double* matrix, std::size_t rows, std::size_t stride,
                                    std::span<const VecView> vectors, std::size_t columns);

}  // namespace ombrix
