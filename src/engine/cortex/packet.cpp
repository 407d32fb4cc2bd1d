/*
 * Builds, checks, writes and reads state-vector packets. new_packet and set_packet_vector keep
 * size_bytes equal to the vector's byte count, but only new_packet computes the checksum;
 * verify_integrity recomputes it and compares. serialize_packet writes the vector twice, as plain
 * numbers and as 64-bit bit patterns, and deserialize_packet prefers the bit patterns, so
 * components the number form writes as null come back from their bits. Missing optional members
 * get fallbacks when read.
 */
#include "engine/cortex/packet.hpp"

#include "engine/common/clock.hpp"
#include "engine/common/digest.hpp"
#include "engine/common/error.hpp"
#include "engine/common/json_reader.hpp"
#include "engine/common/json_writer.hpp"
#include "engine/common/text.hpp"

#include <array>
#include <bit>
#include <cmath>

namespace ombrix {

namespace {

// parse_transfer_type and transfer_type_name both index this table by TransferType's value, so its
// order must match the enumerators.
constexpr std::array<const char*, 5> kTransferNames = {
    "full_state", "partial_state", "semantic_delta", "memory_fragment", "coherence_field",
};

// Written into every packet text; deserialize_packet never reads it.
constexpr std::uint64_t kFormatVersion = 2;

// The component count times 8; e.g. a 3-component vector gives 24.
std::uint64_t size_in_bytes(const Vector& v) { return static_cast<std::uint64_t>(v.size()) * sizeof(double); }

// The identity member `key` of a packet text, which must be a string.
std::string identity_field(const JsonValue& root, const char* key) {
    const JsonValue* v = root.member(key);
    if (!v || v->kind() != JsonValue::Kind::String)
        throw Failure::value(std::string("missing or non-string identity field '") + key + "'");
    return v->as_string();
}

// The vector of a packet text: the bit patterns when there is a bit array (its
// entries that are not unsigned 64-bit integers skipped), else the numbers of the
// number array (other entries skipped), else nothing.
Vector read_vector(const JsonValue& root) {
    Vector out;
    // The bit array wins even when it is empty: "state_vector_bits": [] yields an empty vector and
    // "state_vector" is not read. A negative or fractional entry is dropped, so later components
    // move down one place.
    if (const JsonValue* bits = root.member("state_vector_bits"); bits && bits->kind() == JsonValue::Kind::Array) {
        for (const JsonValue& item : bits->as_array())
            if (item.kind() == JsonValue::Kind::Unsigned) out.push_back(std::bit_cast<double>(item.as_u64()));
        return out;
    }
    if (const JsonValue* numbers = root.member("state_vector"); numbers && numbers->kind() == JsonValue::Kind::Array) {
        for (const JsonValue& item : numbers->as_array()) {
            switch (item.kind()) {
                case JsonValue::Kind::Unsigned: out.push_back(static_cast<double>(item.as_u64())); break;
                case JsonValue::Kind::Signed: out.push_back(static_cast<double>(item.as_i64())); break;
                case JsonValue::Kind::Float: out.push_back(item.as_double()); break;
                // Strings, nulls and nested values are dropped, so a non-finite component written
                // as null is lost on this path.
                default: break;
            }
        }
    }
    return out;
}

double as_number(const JsonValue& v) {
    switch (v.kind()) {
        case JsonValue::Kind::Unsigned: return static_cast<double>(v.as_u64());
        case JsonValue::Kind::Signed: return static_cast<double>(v.as_i64());
        // Callers check is_number first, so this branch only sees Float.
        default: return v.as_double();
    }
}

bool is_number(const JsonValue& v) {
    const auto k = v.kind();
    return k == JsonValue::Kind::Unsigned || k == JsonValue::Kind::Signed || k == JsonValue::Kind::Float;
}

}  // namespace

TransferType parse_transfer_type(std::string_view name) {
    if (const auto i = name_index(kTransferNames, name)) return static_cast<TransferType>(*i);
    throw Failure::value("unknown TransferType: " + escape(name));
}

const char* transfer_type_name(TransferType type) { return kTransferNames[static_cast<std::size_t>(type)]; }

std::string vector_checksum(VecView v) {
    const Sha256Digest digest = vector_sha256(v);
    return to_hex(std::span<const std::uint8_t>(digest.data(), 8));
}

StateVectorPacket new_packet(std::string packet_id, std::string source_instance, std::string target_instance,
                             TransferType transfer_type, Vector state_vector,
                             std::vector<std::pair<std::string, std::string>> metadata, double timestamp) {
    StateVectorPacket p;
    p.packet_id = std::move(packet_id);
    p.source_instance = std::move(source_instance);
    p.target_instance = std::move(target_instance);
    p.checksum = vector_checksum(state_vector);
    p.size_bytes = size_in_bytes(state_vector);
    p.state_vector = std::move(state_vector);
    JsonValue::Object members;
    members.reserve(metadata.size());
    for (auto& [key, value] : metadata) members.push_back({std::move(key), JsonValue::string(std::move(value))});
    p.metadata = JsonValue::object(std::move(members));
    p.timestamp = timestamp;
    p.transfer_type = transfer_type;
    return p;
}

// The checksum stays, so verify_integrity then reports false unless the new vector's checksum
// equals the old one.
void set_packet_vector(StateVectorPacket& packet, Vector v) {
    packet.size_bytes = size_in_bytes(v);
    packet.state_vector = std::move(v);
}

// An exact string compare: an upper-case hex checksum read from text fails even for the same
// vector.
bool verify_integrity(const StateVectorPacket& packet) { return vector_checksum(packet.state_vector) == packet.checksum; }

std::string serialize_packet(const StateVectorPacket& packet) {
    const Vector& v = packet.state_vector;
    std::vector<std::uint64_t> bits(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) bits[i] = std::bit_cast<std::uint64_t>(v[i]);

    std::string out;
    // Room for the fixed members plus about 48 characters per component for its two forms; only a
    // capacity hint.
    out.reserve(256 + 48 * v.size());
    JsonWriter w(out);
    w.begin_object();
    w.key("checksum");
    w.string(packet.checksum);
    w.key("format_version");
    w.number(kFormatVersion);
    w.key("metadata");
    w.value(packet.metadata);
    w.key("packet_id");
    w.string(packet.packet_id);
    w.key("source_instance");
    w.string(packet.source_instance);
    w.key("state_vector");
    w.number_array(v.data(), v.size());
    w.key("state_vector_bits");
    w.number_array(bits.data(), bits.size());
    w.key("target_instance");
    w.string(packet.target_instance);
    w.key("timestamp");
    w.number(packet.timestamp);
    w.key("transfer_type");
    w.string(transfer_type_name(packet.transfer_type));
    w.end_object();
    return out;
}

StateVectorPacket deserialize_packet(std::string_view bytes) {
    // Checked before parsing, so invalid bytes are reported as "utf8:" rather than as a JSON
    // error.
    if (const auto fault = find_utf8_fault(bytes)) throw Failure::value("utf8: " + fault->describe());
    JsonDocument doc = read_json(bytes, kPacketMaxDepth);
    if (doc.error) throw Failure::value("json: " + doc.error->describe());
    const JsonValue& root = doc.value;

    StateVectorPacket p;
    // Read in this order, so the first missing field is the one named.
    p.packet_id = identity_field(root, "packet_id");
    p.source_instance = identity_field(root, "source_instance");
    p.target_instance = identity_field(root, "target_instance");
    const JsonValue* transfer = root.member("transfer_type");
    p.transfer_type = parse_transfer_type(
        transfer && transfer->kind() == JsonValue::Kind::String ? std::string_view(transfer->as_string()) : "");
    p.state_vector = read_vector(root);
    // Any JSON value is kept, an array or number included; only a missing member becomes an empty
    // object.
    if (const JsonValue* metadata = root.member("metadata"))
        p.metadata = *metadata;
    else
        p.metadata = JsonValue::object({});
    const JsonValue* timestamp = root.member("timestamp");
    // A null, string or missing timestamp reads the clock, so a NaN timestamp written as null
    // comes back as the current time.
    p.timestamp = timestamp && is_number(*timestamp) ? as_number(*timestamp) : now_seconds();
    const JsonValue* checksum = root.member("checksum");
    // A given checksum is not compared with the vector; only a missing one is computed, and then
    // verify_integrity always passes.
    p.checksum = checksum && checksum->kind() == JsonValue::Kind::String ? checksum->as_string()
                                                                         : vector_checksum(p.state_vector);
    p.size_bytes = size_in_bytes(p.state_vector);
    return p;
}

}  // namespace ombrix
