#include "engine/core/projection.hpp"

#include "engine/common/chacha.hpp"
#include "engine/common/error.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace ombrix {
namespace {

// rank * dim entries, refused when the count cannot be addressed.
std::size_t matrix_size(std::uint64_t dim) {
    if (dim > std::numeric_limits<std::size_t>::max() / RetrievalProjection::kRank / sizeof(double))
        throw std::length_error("retrieval projection dimension too large");
    return static_cast<std::size_t>(dim) * RetrievalProjection::kRank;
}

std::vector<Vector> rows_of(const Vector& flat, std::size_t rows, std::size_t cols) {
    std::vector<Vector> out(rows);
    for (std::size_t r = 0; r < rows; ++r) out[r].assign(flat.begin() + r * cols, flat.begin() + (r + 1) * cols);
    return out;
}

bool rows_finite(const std::vector<Vector>& rows) {
    for (const Vector& row : rows)
        if (!all_finite(row)) return false;
    return true;
}

// Checks a non-empty rank x dim replacement; the message reports the first row's
// length, also when another row is the one of the wrong length.
std::optional<std::string> check_shape(const char* name, const std::vector<Vector>& rows, std::uint64_t dim) {
    bool ok = rows.size() == RetrievalProjection::kRank;
    for (const Vector& row : rows) ok = ok && row.size() == dim;
    if (!ok) {
        return std::string(name) + " shape mismatch: expected (" + std::to_string(RetrievalProjection::kRank) + ", " +
               std::to_string(dim) + "), got (" + std::to_string(rows.size()) + ", " +
               std::to_string(rows.front().size()) + ")";
    }
    // The matrices only ever hold finite values, so a query never turns non-finite.
    if (!rows_finite(rows)) return std::string(name) + " holds a non-finite value";
    return std::nullopt;
}

void copy_rows(const std::vector<Vector>& rows, Vector& flat) {
    std::size_t k = 0;
    for (const Vector& row : rows)
        for (double v : row) flat[k++] = v;
}

}  // namespace

RetrievalProjection::RetrievalProjection(std::uint64_t dim) : dim_(dim) {
    const std::size_t n = matrix_size(dim);
    w_down_.resize(n);
    w_up_.assign(n, 0.0);
    grad_.assign(n, 0.0);

    // Row by row: W_down[0][0], W_down[0][1], W_down[1][0], ...
    ChaCha12Rng rng(kFixedSeed);
    for (double& w : w_down_) w = rng.normal();

    // Each column divided by its norm, summed from row 0 down; a norm below kDefaultEps counts as 1.
    for (std::size_t c = 0; c < kRank; ++c) {
        double sum = 0.0;
        for (std::size_t r = 0; r < dim_; ++r) sum += w_down_[r * kRank + c] * w_down_[r * kRank + c];
        double norm = std::sqrt(sum);
        if (norm < kDefaultEps) norm = 1.0;
        for (std::size_t r = 0; r < dim_; ++r) w_down_[r * kRank + c] /= norm;
    }
}

std::vector<Vector> RetrievalProjection::w_down_rows() const { return rows_of(w_down_, dim_, kRank); }
std::vector<Vector> RetrievalProjection::w_up_rows() const { return rows_of(w_up_, kRank, dim_); }
std::vector<Vector> RetrievalProjection::grad_rows() const { return rows_of(grad_, kRank, dim_); }

std::array<double, RetrievalProjection::kRank> RetrievalProjection::project_down(VecView x) const {
    // Both sums advance together, each still left to right from j = 0.
    double h0 = 0.0, h1 = 0.0;
    for (std::size_t j = 0; j < dim_; ++j) {
        h0 += x[j] * w_down_[j * kRank];
        h1 += x[j] * w_down_[j * kRank + 1];
    }
    return {h0, h1};
}

std::optional<std::string> RetrievalProjection::set_projection_w_down(const std::vector<Vector>& rows) {
    if (rows.size() != dim_) {
        return "W_down row count mismatch: expected dim=" + std::to_string(dim_) + ", got " +
               std::to_string(rows.size());
    }
    for (std::size_t r = 0; r < rows.size(); ++r) {
        if (rows[r].size() != kRank) {
            return "W_down rank mismatch at row " + std::to_string(r) + ": expected rank=" + std::to_string(kRank) +
                   ", got " + std::to_string(rows[r].size());
        }
    }
    for (std::size_t r = 0; r < rows.size(); ++r) {
        if (!all_finite(rows[r])) return "W_down holds a non-finite value at row " + std::to_string(r);
    }
    copy_rows(rows, w_down_);
    return std::nullopt;
}

std::optional<std::string> RetrievalProjection::restore_projection_weights(const std::vector<Vector>& w_down,
                                                                           const std::vector<Vector>& w_up,
                                                                           const std::vector<Vector>& grad,
                                                                           bool frozen) {
    if (!w_down.empty()) {
        if (auto error = set_projection_w_down(w_down)) return error;
    }
    if (!w_up.empty()) {
        if (auto error = check_shape("W_up", w_up, dim_)) return error;
        copy_rows(w_up, w_up_);
    }
    if (!grad.empty()) {
        if (auto error = check_shape("grad_accumulator", grad, dim_)) return error;
        copy_rows(grad, grad_);
    }
    frozen_ = frozen;
    return std::nullopt;
}

void RetrievalProjection::accumulate_gradient(VecView x, double scale) {
    if (x.size() != dim_)
        throw EngineError::dimension_mismatch("RetrievalProjection::accumulate_gradient", dim_, x.size());
    const auto h = project_down(x);
    // The contribution is formed aside and kept only when every entry stays finite:
    // a non-finite scale or an overflow must not poison the projection for good.
    Vector next(grad_.size());
    for (std::size_t i = 0; i < kRank; ++i) {
        const double t = h[i] * scale;
        for (std::size_t j = 0; j < dim_; ++j) next[i * dim_ + j] = x[j] * t + grad_[i * dim_ + j];
    }
    if (all_finite(next)) grad_.swap(next);
}

void RetrievalProjection::apply_projection_gradient() {
    if (!frozen_) {
        Vector next(w_up_.size());
        for (std::size_t k = 0; k < w_up_.size(); ++k) next[k] = grad_[k] * 0.01 + w_up_[k];
        if (all_finite(next)) w_up_.swap(next);
    }
    std::fill(grad_.begin(), grad_.end(), 0.0);
}

}  // namespace ombrix
