// OmbrixAgent and _internal_cortex_score.
//
// The agent's lock is taken only for short steps that copy or write its record; the
// embedder, the engine update and every Python object the agent builds run with it
// released, so an embedder may use the same agent, and a reference the agent gives
// up (a replaced state) is dropped only after the lock is free.
#include "bindings/classes.hpp"
#include "bindings/cortex.hpp"
#include "bindings/state.hpp"
#include "engine/core/update.hpp"

#include <utility>

namespace ombrix::bind {

namespace {

using Agent = AgentObject;

constexpr const char* kAgentSignature = "OmbrixAgent(instance_id, embedder=None, dimension=...)";
// Used when the constructor gets no dimension; it sizes both the engine state's config and the
// agent record.
constexpr std::uint64_t kDefaultDimension = 384;

constexpr const char* kNoEmbedder =
    "LocalQORInstance has no embedder and there is no hash-based fallback (random-noise vectors invalidate QOR "
    "metrics). Either pass an explicit `embedder=` in the constructor \xe2\x80\x94 any object exposing "
    "`get_embedding(text) -> np.ndarray` and `get_dimension() -> int` (e.g. a SentenceTransformer wrapper) "
    "\xe2\x80\x94 or bypass text embedding entirely by calling `process_input_embedding(precomputed_vector, text)`.";

// Builds the engine state from a config in which only the dimension is set, and wraps it as a
// Python state object. It then packs that object, a new agent record of the same dimension and the
// embedder into one locked slot.
Locked<AgentSlot> build_agent(std::string instance_id, py::Ref embedder, std::uint64_t dimension) {
    QORConfig config;
    config.dimension = dimension;
    py::Ref state = py::wrap(build_state(&config));
    return Locked<AgentSlot>(
        AgentSlot{new_agent_record(std::move(instance_id), dimension), std::move(state), std::move(embedder)});
}

enum : std::size_t { kInstanceId, kEmbedder, kDimension };

// Positions follow kAgentSignature. The instance_id is required and converted first, so a missing
// or non-string id raises before any state is built.
Locked<AgentSlot> make(const py::Args& a) {
    std::string instance_id = a.get<std::string>(kInstanceId);
    py::Ref embedder = py::Ref::borrow(a[kEmbedder]);  // stored as given; None means none
    const std::uint64_t dimension = a.get_or<std::uint64_t>(kDimension, kDefaultDimension);
    return build_agent(std::move(instance_id), std::move(embedder), dimension);
}

// Copies what `get` reads of the agent's record under its lock.
template <class F>
auto read(Agent& self, F&& get) {
    // `get` runs under the record's lock and must return by value. Nothing it hands back may refer
    // into the slot once the lock drops.
    return self.value.read([&](const AgentSlot& s) { return get(s); });
}

py::Ref held_state(Agent& self) {
    // Hands back a new reference to the state object. The state stays alive for the caller even if
    // qor_state is replaced on another path meanwhile.
    return read(self, [](const AgentSlot& s) { return s.state; });
}

// What one input did to the engine state.
struct EngineStep {
    // Its similarity, beta and norm are written into the agent record and the result dict. The
    // whole outcome also goes to update_result_dict.
    UpdateOutcome outcome;
    Vector state_vector;  // after the update
};

// The engine update on the agent's state, under a shared borrow of the state object
// as its own update method takes.
EngineStep update_engine(const py::Ref& state, Vector input, std::string text) {
    auto& object = py::self_of<StateObject>(state.get());
    py::SharedBorrow borrow = py::shared(object);
    State& native = *object.value;
    EngineStep step;
    step.outcome = update_state(native, UpdateRequest{.input = std::move(input), .text = std::move(text)}, true);
    step.state_vector = native.core.read([](const EngineState& s) { return s.semantic_state; });
    return step;
}

// Checks the embedding length against the agent's dimension, blends in the feedback vector if one
// was given, and runs the engine update on the state object the agent holds at that moment. It
// then records the outcome in the agent record. The agent lock is taken in three separate short
// steps here, never across the update.
py::Ref process_embedding(Agent& self, VecView embedding, std::string text, const std::optional<Vector>& feedback) {
    check_agent_embedding(read(self, [](const AgentSlot& s) { return s.agent.dimension; }), embedding.size());
    Vector input = blend_feedback(embedding, feedback ? std::optional<VecView>(*feedback) : std::nullopt);
    // Taken as a counted reference before the update, so a concurrent qor_state assignment cannot
    // free the state mid-update.
    const py::Ref state = held_state(self);
    const EngineStep step = update_engine(state, std::move(input), std::move(text));
    const UpdateOutcome& out = step.outcome;
    py::Ref result = update_result_dict(out, false);

    // The update's dict holds exactly these three values.
    const AgentRecord after = self.value.change([&](AgentSlot& s) {
        record_agent_input(s.agent, out.similarity, out.beta, out.norm);
        return s.agent;
    });
    // Built once. `make` pairs keys and values by position: nine keys and nine values in the same
    // order, so an added key needs its value at the same place.
    static const py::DictShape kResult{"instance_id",       "result",     "local_coherence",
                                       "global_influence",  "state_vector", "interaction_count",
                                       "similarity",        "beta",       "norm"};
    return kResult.make({py::text(after.instance_id), std::move(result), py::float_(after.local_coherence),
                         py::float_(after.global_influence), py::numpy_vector(step.state_vector),
                         py::int_(after.interaction_count), py::float_(out.similarity), py::float_(out.beta),
                         py::float_(out.norm)});
}

// The embedder is read out under the lock, and get_embedding(text) is called with the lock free,
// so the embedder may call back into this agent. An empty embedder reference, such as the one
// new_agent stores, raises RuntimeError with kNoEmbedder.
py::Ref process_text(Agent& self, const std::string& text, const std::optional<Vector>& feedback) {
    const py::Ref embedder = read(self, [](const AgentSlot& s) { return s.embedder; });
    if (!embedder) py::raise(PyExc_RuntimeError, kNoEmbedder);
    const py::Ref argument = py::text(text);
    const py::Ref method = py::attr(embedder.get(), "get_embedding");
    const py::Ref produced = py::call(method.get(), {argument.get()});
    const Vector embedding = py::to_vector(produced.get());
    return process_embedding(self, embedding, text, feedback);
}

// process_input(text, global_feedback=None)
py::Ref process_input(Agent& self, const py::Args& a) {
    // Positions local to process_input; they follow its signature text.
    enum : std::size_t { kText, kFeedback };
    const std::string text = a.get<std::string>(kText);
    const std::optional<Vector> feedback = a.get_optional<Vector>(kFeedback);
    return process_text(self, text, feedback);
}

// process_input_embedding(embedding, text, global_feedback=None)
py::Ref process_input_embedding(Agent& self, const py::Args& a) {
    // Positions local to process_input_embedding. Here the embedding comes first, ahead of the
    // text.
    enum : std::size_t { kEmbedding, kText, kFeedback };
    const Vector embedding = a.get<Vector>(kEmbedding);
    std::string text = a.get<std::string>(kText);
    const std::optional<Vector> feedback = a.get_optional<Vector>(kFeedback);
    return process_embedding(self, embedding, std::move(text), feedback);
}

py::Ref get_state_vector(Agent& self, const py::Args&) {
    const py::Ref state = held_state(self);
    // The state object's shared borrow lives only inside this lambda, so it ends before the numpy
    // array is built.
    Vector v = [&] {
        auto& object = py::self_of<StateObject>(state.get());
        py::SharedBorrow borrow = py::shared(object);
        return object.value->core.read([](const EngineState& s) { return s.semantic_state; });
    }();
    return py::numpy_vector(v);
}

// ---- attributes ----------------------------------------------------------------

template <auto Field>
py::Ref get_field(Agent& self) {
    // Copies the one field under the agent lock and converts it to Python after the lock is
    // released.
    return py::to_python(read(self, [](const AgentSlot& s) { return s.agent.*Field; }));
}

template <auto Field>
void set_field(Agent& self, double v) {
    // Writes under the agent lock. The value is a double, so only double fields can use this
    // setter.
    self.value.change([&](AgentSlot& s) { s.agent.*Field = v; });
}

py::Ref get_qor_state(Agent& self) { return held_state(self); }

void set_qor_state(Agent& self, PyObject* value) {
    // The type is checked before the lock is taken, so a wrong value raises and the agent keeps
    // its current state.
    py::cast<StateObject>(value, "value");
    py::Ref replaced = py::Ref::borrow(value);
    self.value.change([&](AgentSlot& s) { std::swap(s.state, replaced); });
    // `replaced` now holds the previous state, released here with the lock free.
}

template <auto Field>
PyGetSetDef settable(const char* name) {
    // Exposes a double field of the record as a read-write property under a shared borrow of the
    // agent object.
    return py::property<&get_field<Field>, &set_field<Field>, py::Borrow::Shared>(name, "v");
}

py::ClassSpec describe() {
    return {
        .name = "OmbrixAgent",
        .signature = kAgentSignature,
        .tp_new = py::constructor<Locked<AgentSlot>, &make>(kAgentSignature),
        .methods =
            {
                py::method<&process_input>("process_input($self, text, global_feedback=None)"),
                py::method<&process_input_embedding>(
                    "process_input_embedding($self, embedding, text, global_feedback=None)"),
                py::method<&get_state_vector>("get_state_vector($self)"),
            },
        .properties =
            {
                py::property<&get_field<&AgentRecord::instance_id>>("instance_id"),
                settable<&AgentRecord::local_coherence>("local_coherence"),
                py::property<&get_field<&AgentRecord::interaction_count>>("interaction_count"),
                settable<&AgentRecord::global_influence>("global_influence"),
                py::property<&get_field<&AgentRecord::last_update_time>>("last_update_time"),
                settable<&AgentRecord::min_coherence_threshold>("min_coherence_threshold"),
                py::property<&get_qor_state, &set_qor_state, py::Borrow::Shared>("qor_state", "value"),
            },
    };
}

// All three arguments are converted before cortex_score runs. The two results become new floats
// that PyTuple_Pack puts into the returned tuple.
py::Ref internal_cortex_score(const py::Args& a) {
    enum : std::size_t { kCount, kNorm, kSimilarities };
    const std::uint64_t count = a.get<std::uint64_t>(kCount);
    const double norm = a.get<double>(kNorm);
    const Vector similarities = a.get<Vector>(kSimilarities);
    const auto [coherence, influence] = cortex_score(count, norm, similarities);
    const py::Ref c = py::float_(coherence);
    const py::Ref i = py::float_(influence);
    return py::Ref::steal(PyTuple_Pack(2, c.get(), i.get()));
}

}  // namespace

// Builds the agent with an empty embedder. Such an agent can only take process_input_embedding;
// process_input raises RuntimeError.
py::Ref new_agent(std::string instance_id, std::uint64_t dimension) {
    return py::wrap(build_agent(std::move(instance_id), py::Ref(), dimension));
}

py::Ref agent_process_text(PyObject* agent, const std::string& text, const std::optional<Vector>& feedback) {
    auto& self = py::self_of<Locked<AgentSlot>>(agent);
    // A shared borrow of the agent object is held for the call. The agent's own lock is still
    // taken only in the short steps inside process_text.
    py::SharedBorrow borrow = py::shared(self);
    return process_text(self, text, feedback);
}

AgentRecord agent_record(PyObject* agent) {
    auto& self = py::self_of<Locked<AgentSlot>>(agent);
    py::SharedBorrow borrow = py::shared(self);
    // Returns a copy of the record, taken under the agent lock.
    return read(self, [](const AgentSlot& s) { return s.agent; });
}

PyMethodDef* internal_cortex_score_def() {
    // Built on the first call; the same static definition is handed back by address on every later
    // call.
    static PyMethodDef def = py::function<&internal_cortex_score>(
        "_internal_cortex_score(interaction_count, norm, recent_similarities)",
        "Cortex coherence + influence aggregation kernel.\n\n"
        "Takes the turn count of an agent's state, the L2 norm of its state vector and\n"
        "its trailing similarities (the last five count), and returns the pair\n"
        "(coherence, influence), both clamped to [0, 1]; a count of 0 gives (0.0, 0.0).");
    return &def;
}

}  // namespace ombrix::bind

template <>
PyTypeObject* py::type_object<ombrix::Locked<ombrix::bind::AgentSlot>>() {
    // The type object is built once from `describe` and cached in this static.
    static PyTypeObject* type = nullptr;
    return py::make_type_once<ombrix::Locked<ombrix::bind::AgentSlot>>(type, &ombrix::bind::describe);
}
