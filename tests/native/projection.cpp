// Native checks of the retrieval projection: the deterministic draw of W_down,
// replacement and restore with their error texts, and the gradient arithmetic.
#include "check.hpp"
#include "engine/common/chacha.hpp"
#include "engine/common/error.hpp"
#include "engine/core/projection.hpp"
#include "engine/core/update.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace {

using native::expect;
using native::expect_eq;

// W_down is stored row by row with 2 columns, so element (r, c) is at r * 2 + c; for dimension 3,
// column 1 reads indices 1, 3 and 5.
double column_norm(const ombrix::RetrievalProjection& p, std::size_t c) {
    double s = 0.0;
    for (std::size_t r = 0; r < p.dim(); ++r) s += p.W_down()[r * 2 + c] * p.W_down()[r * 2 + c];
    return std::sqrt(s);
}

// An exact comparison: -0.0 counts as zero because -0.0 != 0.0 is false, and an empty vector
// counts as all zero.
bool all_zero(const ombrix::Vector& v) {
    for (double x : v)
        if (x != 0.0) return false;
    return true;
}

void test_projection_initial_draw() {
    ombrix::RetrievalProjection a(384), b(384);
    // Equal matrices from two instances show that the draw depends only on the dimension.
    expect(a.W_down() == b.W_down(), "two projections of one dimension share W_down");
    expect_eq(a.W_down().size(), 768, "W_down is dim x 2");
    expect_eq(a.rank(), 2, "the projection has rank 2");
    expect(std::fabs(column_norm(a, 0) - 1.0) < 1e-12 && std::fabs(column_norm(a, 1) - 1.0) < 1e-12,
           "W_down columns have unit norm");
    expect(all_zero(a.W_up()) && a.W_up().size() == 768 && all_zero(a.grad_accumulator()),
           "W_up and the accumulator start at zero");
    expect(!a.frozen(), "a new projection is not frozen");

    // The draw is row by row from the fixed-seed generator, then each column scaled.
    ombrix::ChaCha12Rng rng(ombrix::kFixedSeed);
    ombrix::RetrievalProjection small(3);
    double raw[6];
    // The six normals fill row 0 (columns 0 and 1), then row 1, then row 2, so column 0 is raw[0],
    // raw[2] and raw[4], as n0 sums.
    for (double& v : raw) v = rng.normal();
    const double n0 = std::sqrt(raw[0] * raw[0] + raw[2] * raw[2] + raw[4] * raw[4]);
    const double n1 = std::sqrt(raw[1] * raw[1] + raw[3] * raw[3] + raw[5] * raw[5]);
    bool same = true;
    for (int r = 0; r < 3; ++r) same &= small.W_down()[r * 2] == raw[r * 2] / n0 && small.W_down()[r * 2 + 1] == raw[r * 2 + 1] / n1;
    expect(same, "W_down is drawn row by row and each column divided by its norm");
    // A smaller dimension draws a prefix of the same stream (before scaling).
    ombrix::RetrievalProjection tiny(1);
    // With one row, each column holds a single value divided by its own absolute value, so it is
    // +1 or -1 with the sign of the first two draws.
    expect(tiny.W_down()[0] == raw[0] / std::fabs(raw[0]) && tiny.W_down()[1] == raw[1] / std::fabs(raw[1]),
           "a one-row W_down holds unit values");

    ombrix::RetrievalProjection empty(0);
    expect(empty.W_down().empty() && empty.W_up().empty() && empty.grad_accumulator().empty(),
           "dimension 0 gives empty matrices");
    // set_projection_w_down returns an optional error text; an empty optional means the matrix was
    // taken.
    expect(!empty.set_projection_w_down({}).has_value(), "dimension 0 accepts an empty W_down");

    bool refused = false;
    // Dimension × 2 elements cannot be addressed. The check wants std::length_error rather than a
    // size that wraps around to something small.
    try {
        ombrix::RetrievalProjection huge(std::numeric_limits<std::uint64_t>::max());
    } catch (const std::length_error&) {
        refused = true;
    }
    expect(refused, "an unaddressable dimension is refused, not wrapped");
}

void test_projection_set_w_down() {
    const std::size_t d = 8;
    ombrix::RetrievalProjection p(d);
    const ombrix::Vector before = p.W_down();

    // Nine rows for dimension 8: the row count is checked before any row's contents.
    std::vector<ombrix::Vector> rows(d + 1, ombrix::Vector{0.5, 0.25});
    auto err = p.set_projection_w_down(rows);
    expect_eq(err, "W_down row count mismatch: expected dim=8, got 9", "row count error text");
    expect(p.W_down() == before, "row count error leaves W_down");

    rows.assign(d, ombrix::Vector{0.5, 0.25});
    // Rows 5 and 6 are both wrong, but the message names only row 5, and W_down is unchanged, so
    // every row is checked before anything is written.
    rows[5] = {1.0, 2.0, 3.0};
    rows[6] = {1.0};
    err = p.set_projection_w_down(rows);
    expect_eq(err, "W_down rank mismatch at row 5: expected rank=2, got 3", "rank error names the first bad row");
    expect(p.W_down() == before, "rank error leaves W_down");

    rows.assign(d, ombrix::Vector{0.5, 0.25});
    // NaN sits at row 3, column 1; the message names only the row.
    rows[3][1] = std::numeric_limits<double>::quiet_NaN();
    err = p.set_projection_w_down(rows);
    expect_eq(err, "W_down holds a non-finite value at row 3", "a non-finite W_down is refused");
    expect(p.W_down() == before, "a refused non-finite W_down leaves W_down");

    rows.assign(d, ombrix::Vector{0.5, 0.25});
    expect(!p.set_projection_w_down(rows), "a well-shaped W_down is taken");
    bool copied = true;
    for (std::size_t r = 0; r < d; ++r) copied &= p.W_down()[r * 2] == 0.5 && p.W_down()[r * 2 + 1] == 0.25;
    expect(copied, "W_down holds the given values");
}

void test_projection_restore() {
    const std::size_t d = 4;
    ombrix::RetrievalProjection p(d);
    const ombrix::Vector drawn = p.W_down();

    expect(!p.restore_projection_weights({}, {}, {}, true) && p.frozen() && p.W_down() == drawn && all_zero(p.W_up()),
           "empty lists only set frozen");

    // A short second row of W_up: the message reports the first row's length.
    std::vector<ombrix::Vector> w_down(d, ombrix::Vector{1.0, 0.0});
    // Row 0 has 4 values and row 1 has 3, yet the message says "got (2, 4)" because the column
    // count is taken from the first row.
    std::vector<ombrix::Vector> w_up{ombrix::Vector(d, 0.5), ombrix::Vector(d - 1, 0.5)};
    // The restore writes its parts in order (W_down, then W_up, then the accumulator) and sets the
    // frozen flag only on full success. An error stops it with the earlier parts already written,
    // which is why W_down is now 1.0 and frozen is still true.
    auto err = p.restore_projection_weights(w_down, w_up, {}, false);
    expect_eq(err, "W_up shape mismatch: expected (2, 4), got (2, 4)", "W_up shape error reports the first row");
    expect(p.W_down()[0] == 1.0 && p.frozen() && all_zero(p.W_up()),
           "a W_up error keeps the new W_down and leaves frozen and W_up");

    // One W_up row where the rank needs two.
    err = p.restore_projection_weights({}, {ombrix::Vector(d, 0.5)}, {}, false);
    expect_eq(err, "W_up shape mismatch: expected (2, 4), got (1, 4)", "W_up row count error");

    std::vector<ombrix::Vector> grad{ombrix::Vector(d, 1.0), ombrix::Vector(d, 2.0), ombrix::Vector(d, 3.0)};
    // W_up is well formed here and is kept (0.5 in row 0, 0.75 at index d, where row 1 starts);
    // only the three-row accumulator is refused.
    err = p.restore_projection_weights({}, {ombrix::Vector(d, 0.5), ombrix::Vector(d, 0.75)}, grad, false);
    expect_eq(err, "grad_accumulator shape mismatch: expected (2, 4), got (3, 4)", "accumulator shape error");
    expect(p.W_up()[0] == 0.5 && p.W_up()[d] == 0.75 && all_zero(p.grad_accumulator()) && p.frozen(),
           "an accumulator error keeps the new W_up");

    // Infinity in row 1: the whole W_up is refused, so index d keeps the 0.75 from the earlier
    // partial restore.
    w_up = {ombrix::Vector(d, 0.5), ombrix::Vector(d, std::numeric_limits<double>::infinity())};
    err = p.restore_projection_weights({}, w_up, {}, false);
    expect_eq(err, "W_up holds a non-finite value", "a non-finite W_up is refused");
    expect(p.W_up()[d] == 0.75, "a refused non-finite W_up leaves W_up");

    grad = {ombrix::Vector(d, 1.0), ombrix::Vector(d, 2.0)};
    // Empty W_down and W_up with a two-row accumulator: only the accumulator is written, and
    // frozen = false is applied. Index d is row 1's first value, 2.0.
    expect(!p.restore_projection_weights({}, {}, grad, false) && !p.frozen() && p.grad_accumulator()[d] == 2.0,
           "a full restore succeeds and clears frozen");
}

void test_projection_gradient() {
    const std::size_t d = 5;
    ombrix::RetrievalProjection p(d);
    const ombrix::Vector x{0.3, -1.2, 0.7, 2.5, -0.1};

    bool mismatch = false;
    try {
        // A view one element short must throw DimensionMismatch, naming the method with expected d
        // and got d - 1, before the accumulator changes.
        p.accumulate_gradient(ombrix::VecView(x.data(), d - 1), 1.0);
    } catch (const ombrix::EngineError& e) {
        mismatch = e.kind() == ombrix::EngineError::Kind::DimensionMismatch &&
                   e.text() == "RetrievalProjection::accumulate_gradient" && e.expected() == d && e.got() == d - 1;
    }
    expect(mismatch, "a short input raises the dimension mismatch");
    expect(all_zero(p.grad_accumulator()), "a refused input leaves the accumulator");

    p.accumulate_gradient(x, 0.0);
    expect(all_zero(p.grad_accumulator()), "scale 0 leaves the accumulator");

    // h = x W_down, summed from j = 0; the accumulator gains x[j] * (h[i] * scale).
    const double scale = 0.37;
    // h is x · W_down summed from j = 0 upward. Floating-point addition is order-dependent, so the
    // same order is needed for exact equality with project_down.
    double h[2] = {0.0, 0.0};
    for (std::size_t j = 0; j < d; ++j) {
        h[0] += x[j] * p.W_down()[j * 2];
        h[1] += x[j] * p.W_down()[j * 2 + 1];
    }
    const auto down = p.project_down(x);
    expect_eq(down[0], h[0], "project_down sums in index order (first column)");
    expect_eq(down[1], h[1], "project_down sums in index order (second column)");
    // The accumulator has rank rows by d columns, with element (i, j) at i * d + j, the transpose
    // of W_down's layout.
    p.accumulate_gradient(x, scale);
    p.accumulate_gradient(x, scale);
    bool exact = true;
    for (std::size_t i = 0; i < 2; ++i)
        for (std::size_t j = 0; j < d; ++j) {
            // The first add lands on zero, so once is the term plus 0.0; the second add gives term
            // + once. Keeping this order makes the comparison bit-exact.
            const double once = x[j] * (h[i] * scale) + 0.0;
            exact &= p.grad_accumulator()[i * d + j] == x[j] * (h[i] * scale) + once;
        }
    expect(exact, "accumulation adds scale * outer(h, x) in the stated order");

    const ombrix::Vector g = p.grad_accumulator();
    // W_up starts at zero, so after one step each W_up[k] is exactly g[k] * 0.01 + 0.0.
    p.apply_projection_gradient();
    exact = all_zero(p.grad_accumulator());
    for (std::size_t k = 0; k < g.size(); ++k) exact &= p.W_up()[k] == g[k] * 0.01 + 0.0;
    expect(exact, "the step moves W_up by 0.01 * accumulator and clears it");

    // Non-finite contributions are dropped; the matrices stay finite.
    const ombrix::Vector w_up = p.W_up();
    p.accumulate_gradient(x, std::numeric_limits<double>::quiet_NaN());
    p.accumulate_gradient(x, std::numeric_limits<double>::infinity());
    // Together with NaN and infinity, this large scale must also leave the accumulator all zero.
    p.accumulate_gradient(x, 1e308);
    expect(all_zero(p.grad_accumulator()), "non-finite contributions leave the accumulator");
    // A step with an all-zero accumulator must leave W_up bit-identical.
    p.apply_projection_gradient();
    expect(p.W_up() == w_up, "W_up stays finite");

    // Frozen: the step clears the accumulator and leaves W_up.
    expect(!p.restore_projection_weights({}, {}, {}, true), "freeze");
    // Five contributions of scale 0.5 while frozen; freezing does not stop accumulation.
    for (int k = 0; k < 5; ++k) p.accumulate_gradient(x, 0.5);
    expect(!all_zero(p.grad_accumulator()), "a frozen projection still accumulates");
    p.apply_projection_gradient();
    expect(p.W_up() == w_up && all_zero(p.grad_accumulator()), "a frozen step clears the accumulator only");
}

// Through the update: every update accumulates, every fifth steps and clears; a
// frozen projection clears at the fifth update and keeps W_up.
void test_projection_through_updates() {
    const std::vector<ombrix::Vector> inputs{
        {1.0, 0.0, 0.0, 0.0}, {0.0, 1.0, 0.0, 0.0}, {1.0, 1.0, 0.0, 0.0}, {0.0, 0.0, 1.0, 0.0}, {0.5, 0.2, 0.9, 0.1},
    };
    for (const bool frozen : {false, true}) {
        ombrix::QORConfig config;
        // The dimension matches the four-element inputs.
        config.dimension = 4;
        ombrix::EngineState state(config);
        ombrix::Cell<ombrix::MultiResolutionMemory> memory;
        ombrix::Cell<ombrix::PhaseDetector> detector;
        // The frozen flag is set before any update, through an empty restore.
        expect(!state.projection.restore_projection_weights({}, {}, {}, frozen), "set the frozen flag");
        bool accumulated = false;
        for (std::size_t k = 0; k < inputs.size(); ++k) {
            ombrix::apply_update(state, {memory, detector}, {.input = inputs[k], .text = "t"});
            // Sampled after the fourth update (k == 3), before the fifth steps and clears the
            // accumulator.
            if (k == 3) accumulated = !all_zero(state.projection.grad_accumulator());
        }
        expect_eq(state.interaction_count, 5, "five updates are counted");
        expect(accumulated, "the updates before the fifth accumulate");
        expect(all_zero(state.projection.grad_accumulator()), "the fifth update clears the accumulator");
        // W_up stays all zero exactly when frozen: the unfrozen run must have moved it at the
        // fifth update.
        expect(all_zero(state.projection.W_up()) == frozen,
               frozen ? "a frozen projection keeps W_up through five updates" : "the fifth update moves W_up");
    }
}

}  // namespace

void projection_checks() {
    test_projection_initial_draw();
    test_projection_set_w_down();
    test_projection_restore();
    test_projection_gradient();
    test_projection_through_updates();
}
