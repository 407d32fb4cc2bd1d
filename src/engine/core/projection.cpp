/*
 * Holds the retrieval projection's three flat row-major matrices and every way they change. The
 * constructor sizes them through matrix_size and fills W_down from fresh_w_down_values.
 * accumulate_gradient adds to the accumulator, and apply_projection_gradient moves the accumulator
 * into W_up and clears it. Replacements from callers or snapshots pass check_w_down or check_shape
 * before copy_rows overwrites the flat arrays in place, so a matrix keeps its size. Each in-place
 * update is built in a separate vector and swapped in only when every entry is finite.
 */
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
    // Dividing first keeps the test itself from overflowing: if it passes, rank * dim doubles fit
    // in size_t and the product below cannot wrap.
    if (dim > std::numeric_limits<std::size_t>::max() / RetrievalProjection::kRank / sizeof(double))
        throw std::length_error("retrieval projection dimension too large");
    return static_cast<std::size_t>(dim) * RetrievalProjection::kRank;
}

std::vector<Vector> rows_of(const Vector& flat, std::size_t rows, std::size_t cols) {
    std::vector<Vector> out(rows);
    // Row r is the slice [r * cols, (r + 1) * cols); for dim 3, W_down gives three rows of two.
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
    // Any row of the wrong length clears ok. rows.front() below is safe because
    // plan_projection_restore calls this only with a non-empty list.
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

// Checks a replacement W_down: `dim` rows of rank values, all finite.
std::optional<std::string> check_w_down(const std::vector<Vector>& rows, std::uint64_t dim) {
    // The row count is checked first, then each row's rank, then finiteness, so the report names
    // the first check that fails.
    if (rows.size() != dim) {
        return "W_down row count mismatch: expected dim=" + std::to_string(dim) + ", got " +
               std::to_string(rows.size());
    }
    for (std::size_t r = 0; r < rows.size(); ++r) {
        if (rows[r].size() != RetrievalProjection::kRank) {
            return "W_down rank mismatch at row " + std::to_string(r) + ": expected rank=" +
                   std::to_string(RetrievalProjection::kRank) + ", got " + std::to_string(rows[r].size());
        }
    }
    for (std::size_t r = 0; r < rows.size(); ++r) {
        if (!all_finite(rows[r])) return "W_down holds a non-finite value at row " + std::to_string(r);
    }
    return std::nullopt;
}

// Expects rows already checked to hold exactly flat.size() values in total.
void copy_rows(const std::vector<Vector>& rows, Vector& flat) {
    std::size_t k = 0;
    for (const Vector& row : rows)
        for (double v : row) flat[k++] = v;
}

}  // namespace

ProjectionRestore plan_projection_restore(std::uint64_t dim, const std::vector<Vector>& w_down,
                                          const std::vector<Vector>& w_up, const std::vector<Vector>& grad) {
    ProjectionRestore plan;
    if (!w_down.empty()) {
        // The report is set and returned at once, so the flags already set stay set and the later
        // ones stay false.
        if ((plan.report = check_w_down(w_down, dim))) return plan;
        plan.w_down = true;
    }
    if (!w_up.empty()) {
        if ((plan.report = check_shape("W_up", w_up, dim))) return plan;
        plan.w_up = true;
    }
    if (!grad.empty()) {
        if ((plan.report = check_shape("grad_accumulator", grad, dim))) return plan;
        plan.grad = true;
    }
    // Reached only when each matrix was empty or passed its check.
    plan.frozen = true;
    return plan;
}

void RetrievalProjection::fresh_w_down_values(std::uint64_t dim, const std::function<void(double)>& emit) {
    // Each column's sum of squares from row 0 down; a norm below kDefaultEps counts as 1.
    std::array<double, kRank> norms{};
    {
        // This first pass uses the same seed and the same row-then-column order as the second, so
        // it sees the very values that are emitted.
        ChaCha12Rng rng(kFixedSeed);
        for (std::uint64_t r = 0; r < dim; ++r)
            for (double& sum : norms) {
                const double w = rng.normal();
                sum += w * w;
            }
    }
    for (double& n : norms) {
        n = std::sqrt(n);
        // A column whose norm is below kDefaultEps is divided by 1, so it is not normalized.
        if (n < kDefaultEps) n = 1.0;
    }
    // Row by row: W_down[0][0], W_down[0][1], W_down[1][0], ...
    ChaCha12Rng rng(kFixedSeed);
    for (std::uint64_t r = 0; r < dim; ++r)
        for (double n : norms) emit(rng.normal() / n);
}

RetrievalProjection::RetrievalProjection(std::uint64_t dim) : dim_(dim) {
    const std::size_t n = matrix_size(dim);
    w_down_.reserve(n);
    w_up_.assign(n, 0.0);
    grad_.assign(n, 0.0);
    // Filling through emit keeps the values in row-major order, W_down[r][c] at r * kRank + c.
    fresh_w_down_values(dim, [&](double w) { w_down_.push_back(w); });
}

std::vector<Vector> RetrievalProjection::w_down_rows() const { return rows_of(w_down_, dim_, kRank); }
std::vector<Vector> RetrievalProjection::w_up_rows() const { return rows_of(w_up_, kRank, dim_); }
std::vector<Vector> RetrievalProjection::grad_rows() const { return rows_of(grad_, kRank, dim_); }

// No length check here; accumulate_gradient checks the length before calling it.
std::array<double, RetrievalProjection::kRank> RetrievalProjection::project_down(VecView x) const {
    // Both sums advance together, each still left to right from j = 0.
    double h0 = 0.0, h1 = 0.0;
    for (std::size_t j = 0; j < dim_; ++j) {
        // W_down[j][i] sits at j * kRank + i.
        h0 += x[j] * w_down_[j * kRank];
        h1 += x[j] * w_down_[j * kRank + 1];
    }
    return {h0, h1};
}

std::optional<std::string> RetrievalProjection::set_projection_w_down(const std::vector<Vector>& rows) {
    if (auto error = check_w_down(rows, dim_)) return error;
    copy_rows(rows, w_down_);
    return std::nullopt;
}

std::optional<std::string> RetrievalProjection::restore_projection_weights(const std::vector<Vector>& w_down,
                                                                           const std::vector<Vector>& w_up,
                                                                           const std::vector<Vector>& grad,
                                                                           bool frozen) {
    const ProjectionRestore plan = plan_projection_restore(dim_, w_down, w_up, grad);
    // The copies follow the plan, so a matrix that fails a later check still leaves the earlier
    // ones copied.
    if (plan.w_down) copy_rows(w_down, w_down_);
    if (plan.w_up) copy_rows(w_up, w_up_);
    if (plan.grad) copy_rows(grad, grad_);
    // The frozen flag is taken only when the whole plan passed.
    if (plan.frozen) frozen_ = frozen;
    return plan.report;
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
        // For example, with dim 2, x = (1, 2), h = (3, 0) and scale 0.5, row 0 gains (1.5, 3) and
        // row 1 gains nothing.
        for (std::size_t j = 0; j < dim_; ++j) next[i * dim_ + j] = x[j] * t + grad_[i * dim_ + j];
    }
    // On a non-finite entry the whole contribution is dropped and the accumulator keeps its old
    // values.
    if (all_finite(next)) grad_.swap(next);
}

void RetrievalProjection::apply_projection_gradient() {
    if (!frozen_) {
        Vector next(w_up_.size());
        // Each step moves W_up by 0.01 times the accumulated gradient.
        for (std::size_t k = 0; k < w_up_.size(); ++k) next[k] = grad_[k] * 0.01 + w_up_[k];
        if (all_finite(next)) w_up_.swap(next);
    }
    // Cleared in every case: when frozen, and also when the step was dropped for a non-finite
    // value.
    std::fill(grad_.begin(), grad_.end(), 0.0);
}

}  // namespace ombrix
