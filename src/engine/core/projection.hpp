// The retrieval projection: a rank-2 correction of the retrieval query,
// q = x + (x W_down) W_up. W_down is a fixed random matrix with unit columns unless
// a caller replaces it; W_up starts at zero and learns from the gradient that the
// update accumulates, one small step every fifth update. The record lives inside a
// state and has no lock of its own: every operation runs under the state's lock.
#pragma once

#include "engine/common/vector.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ombrix {

// Which of a snapshot's matrices a restore takes. An empty matrix is skipped; the
// first one whose shape does not fit or that holds a non-finite value stops the
// restore with its report (the matrices before it are taken, the later ones and the
// frozen flag are not); otherwise the frozen flag is taken too. Every shape report
// contains "mismatch".
struct ProjectionRestore {
    bool w_down = false;
    bool w_up = false;
    bool grad = false;
    bool frozen = false;
    std::optional<std::string> report;
};

ProjectionRestore plan_projection_restore(std::uint64_t dim, const std::vector<Vector>& w_down,
                                          const std::vector<Vector>& w_up, const std::vector<Vector>& grad);

class RetrievalProjection {
public:
    static constexpr std::uint64_t kRank = 2;

    // W_down as fresh_w_down_values gives it; W_up and the accumulator zero. Throws
    // std::length_error when 2 * dim doubles cannot be addressed.
    explicit RetrievalProjection(std::uint64_t dim);

    // A fresh W_down's values in row-major order, each passed to `emit`: drawn from a
    // fresh ChaCha12 generator on kFixedSeed, row by row, then each column divided by
    // its norm. The values are drawn twice (once for the norms), so that a caller can
    // stream a W_down of any size without storing it.
    static void fresh_w_down_values(std::uint64_t dim, const std::function<void(double)>& emit);

    std::uint64_t dim() const { return dim_; }
    std::uint64_t rank() const { return kRank; }
    bool frozen() const { return frozen_; }

    // The matrices, row-major: W_down is dim x rank, W_up and the accumulator are
    // rank x dim; entry (r, c) of W_down is W_down()[r * rank + c], of W_up
    // W_up()[r * dim + c].
    const Vector& W_down() const { return w_down_; }
    const Vector& W_up() const { return w_up_; }
    const Vector& grad_accumulator() const { return grad_; }

    // Copies row by row, for getters and snapshots.
    std::vector<Vector> w_down_rows() const;
    std::vector<Vector> w_up_rows() const;
    std::vector<Vector> grad_rows() const;

    // h = x W_down: h[i] = sum over j of x[j] * W_down[j][i], in increasing j.
    // `x` must have `dim` components.
    std::array<double, kRank> project_down(VecView x) const;

    // Replaces W_down with `rows` (dim rows of rank values each); on a shape or value
    // error returns its text and leaves W_down unchanged.
    std::optional<std::string> set_projection_w_down(const std::vector<Vector>& rows);

    // Snapshot restore: takes what plan_projection_restore says and returns its report.
    std::optional<std::string> restore_projection_weights(const std::vector<Vector>& w_down, const std::vector<Vector>& w_up,
                                                          const std::vector<Vector>& grad, bool frozen);

    // Adds scale * outer(x W_down, x) to the accumulator. Throws
    // EngineError::dimension_mismatch when x does not have `dim` components.
    void accumulate_gradient(VecView x, double scale);

    // One learning step: W_up += 0.01 * accumulator (unless frozen), then the
    // accumulator is cleared.
    void apply_projection_gradient();

private:
    std::uint64_t dim_;
    bool frozen_ = false;
    Vector w_down_;  // dim x rank, row-major
    Vector w_up_;    // rank x dim, row-major
    Vector grad_;    // rank x dim, row-major
};

}  // namespace ombrix
