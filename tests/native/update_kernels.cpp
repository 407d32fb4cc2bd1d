// Native checks of the update kernels: the adaptive rate, prior, norm control,
// retrieval context, anchors and realignment, topic-switch detection and the
// phase retuning of the adaptive parameters.
#include "check.hpp"
#include "engine/core/update_kernels.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

namespace {

using ombrix::EngineState;
using ombrix::QORConfig;
using ombrix::Vector;

using native::expect;
using native::expect_eq;

QORConfig small_config(std::uint64_t dim = 3) {
    QORConfig c;
    c.dimension = dim;
    return c;
}

// The expected value mirrors the rate formula. The cap is 0.5 × 0.35 = 0.175 and d = 0.125, so raw
// = 0.05625 + 0.025 = 0.08125. Pulled 5% toward 0.08 this gives 0.0811875, and then
// tanh(raw/cap)·cap.
void test_adaptive_beta() {
    EngineState s(small_config());
    // A fresh state: x = 0, c = 0.5, no rate history, phase "initialization".
    const double cap = 0.5 * 0.35, d = cap - 0.05;
    double raw = (0.05 + 0.5 * d) * 0.5 + (0.05 + 0.5 * (0 * d)) * 0.5;
    raw = (0.08 - raw) * 0.05 + raw;
    expect_eq(ombrix::adaptive_beta(s, {}, "initialization", 0.0), std::tanh(raw / cap) * cap, "first-update rate");
    // adaptive_beta also records the context diversity in last_context_entropy as a side effect.
    expect_eq(s.last_context_entropy, 0.5, "fewer than two context vectors give diversity 0.5");

    s.context_embeddings.push(20, Vector{1.0, 2.0, 3.0});
    ombrix::adaptive_beta(s, {}, "initialization", 0.0);
    expect_eq(s.last_context_entropy, 0.5, "one context vector gives diversity 0.5");

    // Thirteen vectors are now held, yet diversity 0 is expected. The first vector is not parallel
    // to the others, so it must fall outside the vectors that the diversity uses.
    for (int i = 0; i < 12; ++i) s.context_embeddings.push(20, Vector{3.0, 4.0, 0.0});
    ombrix::adaptive_beta(s, {}, "initialization", 0.0);
    expect_eq(s.last_context_entropy, 0.0, "ten identical context vectors give diversity 0");

    EngineState o(small_config());
    o.context_embeddings.push(20, Vector{1.0, 0.0, 0.0});
    o.context_embeddings.push(20, Vector{0.0, 1.0, 0.0});
    o.context_embeddings.push(20, Vector{-1.0, 0.0, 0.0});
    ombrix::adaptive_beta(o, {}, "initialization", 0.0);
    // Pair cosines 0, -1, 0: mean -1/3 clamps to 0, so the diversity is 1.
    expect_eq(o.last_context_entropy, 1.0, "negative mean pairwise cosine gives diversity 1");

    // The cap is the phase factor times beta_max, and tanh keeps beta below it.
    EngineState h(small_config());
    // Similarities of 1 and a fourth argument of 1 push the raw rate up. In both phases tanh must
    // still keep beta strictly below the phase's cap.
    const double sims[] = {1.0, 1.0, 1.0};
    for (const char* phase : {"convergence", "initialization"}) {
        const double c = ombrix::phase_factors(phase).rate_cap * 0.35;
        const double beta = ombrix::adaptive_beta(h, sims, phase, 1.0);
        expect(beta > 0 && beta < c, "beta stays below its cap");
    }
    expect_eq(ombrix::phase_factors("convergence").rate_cap, 1.2, "rate cap factor of convergence");
    expect_eq(ombrix::phase_factors("initialization").rate_cap, 0.5, "rate cap factor of initialization");

    // A topic switch of magnitude 1 scales the raw rate by 0.3.
    EngineState t(small_config());
    // Same state and phase both times, so only the topic-switch magnitude differs between the two
    // rates.
    const double plain = ombrix::adaptive_beta(t, {}, "stability", 0.0);
    t.topic_switch_magnitude = 1.0;
    const double damped = ombrix::adaptive_beta(t, {}, "stability", 0.0);
    expect(damped < plain, "a pending topic switch damps the rate");

    // beta_max 0: the rate is 0, never NaN.
    EngineState z(small_config());
    // With a cap of 0, tanh(raw/cap) would be 0/0. The rate must still come out as 0.
    z.adaptive_params.beta_max = 0.0;
    z.config.beta_basis = 0.0;
    const double zb = ombrix::adaptive_beta(z, {}, "stability", 0.0);
    expect_eq(zb, 0.0, "a zero cap gives a zero rate");
}

// Compares every cached product with a fresh dot for each entry and each of up to kSpan
// predecessors. d ≤ i keeps i−d in range. The equality is exact, so the cache must compute the dot
// the same way dot does.
bool context_dots_consistent(const ombrix::ContextHistory& h) {
    bool ok = true;
    for (std::size_t i = 0; i < h.size(); ++i)
        for (std::size_t d = 1; d <= std::min<std::size_t>(i, ombrix::ContextHistory::kSpan); ++d)
            ok &= h.dot_with_previous(i, d) == ombrix::dot(h[i], h[i - d]);
    return ok;
}

void test_context_history_keeps_its_products() {
    ombrix::ContextHistory h;
    // Thirty distinct sine vectors pushed with limit 12, so only the last 12 stay in the window.
    for (int k = 0; k < 30; ++k) {
        Vector v(7);
        for (std::size_t j = 0; j < v.size(); ++j) v[j] = std::sin(k * 7.0 + static_cast<double>(j));
        h.push(12, v);
    }
    expect(h.size() == 12 && context_dots_consistent(h), "pushes keep the pair products of the window");
    std::vector<ombrix::Embedding> items(h.begin(), h.end());
    items.push_back(Vector{1.0, 2.0});  // another length: products over the common prefix
    ombrix::ContextHistory loaded;
    // assign takes all 13 items without a limit, including the shorter vector, and must rebuild
    // every product.
    loaded.assign(items.begin(), items.end());
    expect(loaded.size() == 13 && context_dots_consistent(loaded), "assign recomputes the pair products");
    // A push with limit 3 on 13 entries leaves 13. One push drops only one entry instead of
    // trimming down to the limit.
    loaded.push(3, Vector{0.5, 0.5, 0.5});
    expect(loaded.size() == 13 && context_dots_consistent(loaded), "a push on an overfull window drops one entry");
}

void test_prior_and_norm_control() {
    const Vector small{0.03, 0.04};  // norm 0.05
    expect_eq(ombrix::phase_damped_prior(small, "instability", 0.5), small, "a prior below norm 0.1 is unchanged");
    const Vector v{3.0, 4.0};
    // v has norm 5. Exploration scales the 0.02 by 1.5, giving norm 0.97 × 5 and k = 0.97. An
    // unknown phase uses factor 1, giving k2 = 0.98.
    const double k = ((1 - 0.02 * 1.5) * 5.0) / 5.0;
    expect_eq(ombrix::phase_damped_prior(v, "exploration", 0.02), Vector{3.0 * k, 4.0 * k}, "damped prior factor");
    expect(ombrix::phase_damped_prior(Vector{}, "exploration", 0.02).empty(), "empty prior");
    const double k2 = ((1 - 0.02 * 1.0) * 5.0) / 5.0;
    expect_eq(ombrix::phase_damped_prior(v, "no such phase", 0.02), Vector{3.0 * k2, 4.0 * k2},
              "an unknown phase damps with factor 1");

    // In stability, norms are kept in [0.5, 1.5] around a setpoint of 1. Inside the band, the soft
    // pull multiplies by 1 + (1 − n)·0.1, so 1.2 becomes 1.2 × 0.98 = 1.176 and 1.5 becomes 1.425.
    expect_eq(ombrix::control_norm(Vector{3.0, 0.0}, "stability", 1.2), Vector{1.5, 0.0}, "norm 3 is cut to 1.5");
    expect_eq(ombrix::control_norm(Vector{0.2, 0.0}, "stability", 1.2), Vector{0.5, 0.0}, "norm 0.2 is raised to 0.5");
    const double soft = ombrix::control_norm(Vector{1.2, 0.0}, "stability", 1.2)[0];
    expect(std::fabs(soft - 1.176) < 1e-15, "norm 1.2 gets the soft pull to 1.176");
    expect_eq(ombrix::control_norm(Vector{1.5, 0.0}, "stability", 1.2)[0], 1.5 * (((1.0 - 1.5) * 0.1) / 1.0 + 1),
              "a norm exactly at the upper bound gets the soft pull");
    // In resonance the target is 1.5 times the configured setpoint, 1.8 here, so norm 3 is scaled
    // to 1.8.
    expect_eq(ombrix::control_norm(Vector{3.0, 0.0}, "resonance", 1.2), Vector{3.0 * ((1.5 * 1.2) / 3.0), 0.0},
              "resonance uses the configured setpoint");
    expect_eq(ombrix::control_norm(Vector{1e-13, 0.0}, "stability", 1.2), Vector{1e-13, 0.0},
              "a norm below 1e-12 is left alone");
}

void test_retrieve_context() {
    EngineState s(small_config());
    const Vector x{1.0, 0.0, 0.0};
    const Vector e{2.0, 0.0, 0.0};
    // With importance 0.2 and no access, the score is exactly 0.2, which is not enough to be used.
    // Such a memory contributes nothing, and the context stays a zero vector of the state's
    // dimension.
    ombrix::RetrievedMemory weak{e, 2.0, true, 0.2, 0};
    auto [ctx, ps] = ombrix::retrieve_context(s, x, {&weak, 1});
    expect_eq(ps, 0.0, "importance 0.2 with no access gives no pattern strength");
    expect_eq(ctx, Vector(3, 0.0), "importance 0.2 with no access never counts as context");

    ombrix::RetrievedMemory strong{e, 2.0, true, 0.5, 0};
    ombrix::RetrievedMemory other{x, 1.0, true, 0.2, 9};  // 0.2 * (ln 10 * 0.1 + 1) > 0.2
    const ombrix::RetrievedMemory both[] = {strong, other};
    auto [ctx2, ps2] = ombrix::retrieve_context(s, x, both);
    // The score is importance × (ln(access+1)·0.1 + 1). s2 ≈ 0.246 passes, and the context's first
    // component is (0.5·2 + 0.246·1)/0.746 ≈ 1.67.
    const double s1 = 0.5, s2 = 0.2 * (std::log(10.0) * 0.1 + 1);
    expect_eq(ps2, (s1 + s2) / 2, "pattern strength is the mean score of the memories used");
    expect_eq(ctx2, Vector{(s1 * 2.0 + s2 * 1.0) / (s1 + s2), 0.0, 0.0}, "context is the score-weighted mean");

    // An input whose length differs from the state gives no pattern strength, but the context
    // still has the state's length, 3.
    auto [ctx3, ps3] = ombrix::retrieve_context(s, Vector{1.0, 0.0}, both);
    expect(ps3 == 0.0 && ctx3.size() == 3, "an input of another length gives no context");
}

void test_anchors_and_realignment() {
    EngineState s(small_config());
    expect_eq(ombrix::compute_anchor_score(s), 1.0, "no anchors score 1");
    s.semantic_state = {1.0, 0.0, 0.0};
    // The anchor −2 on the first axis is stored as the unit vector −1, exactly opposite the state,
    // and that scores 0.
    ombrix::append_anchor(s, {-2.0, 0.0, 0.0});
    expect_eq(s.anchor_embeddings.back(), Vector{-1.0, 0.0, 0.0}, "anchors are unit-normalised");
    expect_eq(ombrix::compute_anchor_score(s), 0.0, "an opposite anchor scores 0");
    ombrix::append_anchor(s, {0.0, 0.0, 0.0});
    expect_eq(s.anchor_embeddings.back(), Vector{0.0, 0.0, 0.0}, "a zero anchor is stored unchanged");

    EngineState r(small_config());
    r.semantic_state = {1.0, 0.0, 0.0};
    ombrix::append_anchor(r, {0.0, 1.0, 0.0});
    // An anchor orthogonal to the state gives a low score. At count 9 no check runs; at count 10
    // the realignment starts.
    r.interaction_count = 9;
    ombrix::check_anchor_drift(r, 3);
    expect_eq(r.realignment_remaining, 0, "drift is checked only every tenth interaction");
    r.interaction_count = 10;
    ombrix::check_anchor_drift(r, 3);
    expect(r.realignment_remaining == 5 && r.realignment_step, "a low anchor score starts a realignment");
    const double len = ombrix::norm(*r.realignment_step);
    expect(std::fabs(len - 0.01) < 1e-17, "a realignment step has length 0.01");
    // Each step moves the state by at most 0.01 toward the anchor and keeps it at unit length.
    // After the fifth step the counter reaches 0 and the step is cleared.
    for (int i = 0; i < 5; ++i) ombrix::apply_realignment_step(r);
    expect(r.realignment_remaining == 0 && !r.realignment_step, "five steps return the realignment to idle");
    expect(std::fabs(ombrix::norm(r.semantic_state) - 1.0) < 1e-15 && r.semantic_state[1] > 0.0,
           "the state moved toward the anchor and stays unit length");
    const Vector before = r.semantic_state;
    ombrix::apply_realignment_step(r);
    expect_eq(r.semantic_state, before, "an idle realignment changes nothing");
}

void test_topic_switch() {
    QORConfig c = small_config(2);
    c.auto_anchor_on_topic_switch = true;
    c.max_auto_anchors = 0;
    EngineState s(c);
    s.semantic_state = {1.0, 0.0};
    int memory_anchors = 0;
    const std::string phase = "initialization";
    // The magnitude, counting the anchors the update would mirror into the memory.
    auto detect = [&](EngineState& st, const Vector& x) {
        const auto r = ombrix::detect_topic_switch(st, x, phase);
        memory_anchors += r.anchored;
        return r.magnitude;
    };

    // Three steady inputs, then a turn of 90 degrees: drop = 1 - 0 = 1 > 0.3.
    const Vector a{1.0, 0.0}, b{0.0, 1.0};
    double m = 0;
    // The first call only records the previous input. The next three add a similarity each, so the
    // history ends at three.
    for (int i = 0; i < 4; ++i) m = detect(s, a);
    expect_eq(m, 0.0, "steady inputs are no switch");
    expect_eq(s.consec_sim_history.size(), 3, "steady inputs fill the similarity history");
    // The timestamp is set so that the logged event can be checked for it.
    s.timestamp = 7;
    m = detect(s, b);
    // The drop is 1 − 0 = 1. Divided by 0.6 that is about 1.67, which is capped at 1.
    expect_eq(m, 1.0, "a full drop has magnitude min(1 / 0.6, 1)");
    expect_eq(s.topic_switch_magnitude, 1.0, "the state keeps the switch's magnitude");
    expect(s.topic_switch_history.size() == 1 && s.topic_switch_history.back().timestamp == 7 &&
               s.topic_switch_history.back().phase == "initialization" && !s.topic_switch_history.back().auto_anchored,
           "max_auto_anchors 0 logs the switch without an anchor");
    expect(memory_anchors == 0 && s.anchor_embeddings.empty(), "no auto-anchor at the limit");

    // Auto-anchoring files a copy of the unit state as anchor in both lists.
    s.config.max_auto_anchors = 1;
    // Three inputs along b refill the history with steady similarities before the turn back to a.
    // The state {0, 2} is then filed as the unit anchor {0, 1}.
    for (int i = 0; i < 3; ++i) detect(s, b);
    s.semantic_state = {0.0, 2.0};
    m = detect(s, a);
    expect(m > 0 && s.auto_anchor_count == 1 && memory_anchors == 1 && s.anchor_embeddings.back() == Vector{0.0, 1.0} &&
               s.topic_switch_history.back().auto_anchored,
           "a switch adds an auto-anchor below the limit");

    // Disabled: nothing but the magnitude is touched.
    QORConfig off = small_config(2);
    off.enable_topic_switch = false;
    EngineState d(off);
    d.topic_switch_magnitude = 0.5;
    // With switching disabled, the earlier magnitude of 0.5 is cleared and no previous input is
    // recorded.
    expect(detect(d, a) == 0.0 && !d.prev_input_embedding &&
               d.topic_switch_magnitude == 0.0,
           "disabled topic switching only clears the magnitude");

    // A threshold at or below -0.3 cannot give a magnitude outside [0, 1].
    for (double threshold : {-0.3, -0.5, -1e300, -std::numeric_limits<double>::infinity()}) {
        QORConfig t = small_config(2);
        t.topic_switch_threshold = threshold;
        EngineState e(t);
        bool bounded = true;
        for (int i = 0; i < 8; ++i) {
            const double mag = detect(e, i % 3 ? a : b);
            bounded &= mag >= 0.0 && mag <= 1.0 && e.topic_switch_magnitude == mag;
        }
        for (const auto& ev : e.topic_switch_history) bounded &= ev.magnitude > 0.0 && ev.magnitude <= 1.0;
        expect(bounded, "topic-switch magnitude stays within [0, 1]");
    }
}

void test_adjust_phase_parameters() {
    EngineState s(small_config());
    // The four retunings compose multiplicatively, so the expected values are the defaults times
    // the product of the factors met along the way.
    ombrix::adjust_phase_parameters(s, "instability");
    ombrix::adjust_phase_parameters(s, "convergence");
    ombrix::adjust_phase_parameters(s, "exploration");
    ombrix::adjust_phase_parameters(s, "stability");
    expect_eq(s.adaptive_params.decay_rate, 0.02 * 1.5, "phase retuning of decay_rate");
    expect_eq(s.adaptive_params.learning_rate, 0.15 * 0.8, "phase retuning of learning_rate");
    expect_eq(s.adaptive_params.diversity_penalty, 0.8 * 0.9, "phase retuning of diversity_penalty");
    expect_eq(s.adaptive_params.beta_max, 0.35, "phase retuning leaves beta_max");
    expect_eq(s.adaptive_params.reinforcement_threshold, 0.7, "phase retuning leaves reinforcement_threshold");
    // Starting values near the edges. decay_rate is clamped to 1.0, while learning_rate and
    // diversity_penalty keep their values after three more retunings.
    s.adaptive_params.decay_rate = 0.9;
    s.adaptive_params.learning_rate = 0.001;
    s.adaptive_params.diversity_penalty = 0.1;
    ombrix::adjust_phase_parameters(s, "instability");
    ombrix::adjust_phase_parameters(s, "convergence");
    ombrix::adjust_phase_parameters(s, "exploration");
    expect_eq(s.adaptive_params.decay_rate, 1.0, "phase retuning bounds decay_rate");
    expect_eq(s.adaptive_params.learning_rate, 0.001, "phase retuning bounds learning_rate");
    expect_eq(s.adaptive_params.diversity_penalty, 0.1, "phase retuning bounds diversity_penalty");
}

void test_new_engine_state() {
    QORConfig c = small_config(4);
    c.beta_max_default = 0.25;
    // beta_max is taken from beta_max_default, while decay_rate and learning_rate keep their own
    // defaults.
    const EngineState s = ombrix::new_engine_state(c);
    expect_eq(s.semantic_state, Vector(4, 0.0), "a zero state vector");
    expect_eq(s.operator_state_vector, Vector(4, 0.0), "a zero operator state vector");
    expect_eq(s.adaptive_params.beta_max, 0.25, "beta_max starts from the configuration");
    expect_eq(s.adaptive_params.decay_rate, 0.02, "decay_rate starts at its default");
    expect_eq(s.adaptive_params.learning_rate, 0.15, "learning_rate starts at its default");
    expect(s.projection.dim() == 4 && s.last_context_entropy == 0.5 && s.interaction_count == 0 && s.timestamp == 0,
           "initial values");
}

}  // namespace

// Each test builds its own state, so they run independently in this order.
void update_kernel_checks() {
    test_adaptive_beta();
    test_context_history_keeps_its_products();
    test_prior_and_norm_control();
    test_retrieve_context();
    test_anchors_and_realignment();
    test_topic_switch();
    test_adjust_phase_parameters();
    test_new_engine_state();
}
