// State-vector packets: one state vector on its way from a source instance to a
// target instance, with its kind of transfer, free-form metadata, a timestamp and a
// short checksum of the vector, and their JSON wire form.
//
// The checksum only catches accidents (a vector changed or cut on the way); nothing
// authenticates a packet, so anyone who can send one can forge one, checksum
// included. Packets arrive from other processes, so `deserialize_packet` treats its
// input as hostile: UTF-8 is checked first, nesting is bounded, and every fault is
// a ValueError with an exact message.
#pragma once

#include "engine/common/json_value.hpp"
#include "engine/common/vector.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrix {

enum class TransferType : std::uint8_t { FullState, PartialState, SemanticDelta, MemoryFragment, CoherenceField };

// Exact, case-sensitive names; anything else: Failure::value "unknown TransferType: {}"
// with the name escaped.
TransferType parse_transfer_type(std::string_view name);
const char* transfer_type_name(TransferType type);

// The first 16 lower-case hex digits of the SHA-256 of the components' 8-byte
// little-endian bit patterns (so 0.0 and -0.0, or two NaN payloads, differ).
std::string vector_checksum(VecView v);

// Arrays and objects a packet text may nest.
inline constexpr std::size_t kPacketMaxDepth = 127;

struct StateVectorPacket {
    static constexpr const char* kLockName = "StateVectorPacket";

    std::string packet_id;
    std::string source_instance;
    std::string target_instance;
    Vector state_vector;
    // The metadata as a JSON value: an object of strings for a packet built here,
    // whatever value the "metadata" member held for a packet read from text. The
    // writer puts object members in key order, so the order of the entries given
    // does not matter.
    JsonValue metadata;
    std::string checksum;
    double timestamp = 0.0;
    std::uint64_t size_bytes = 0;
    TransferType transfer_type = TransferType::FullState;
};

// A packet of the given fields; its checksum and size are those of the vector.
StateVectorPacket new_packet(std::string packet_id, std::string source_instance, std::string target_instance,
                             TransferType transfer_type, Vector state_vector,
                             std::vector<std::pair<std::string, std::string>> metadata, double timestamp);

// Replaces the vector and its size; the checksum stays.
void set_packet_vector(StateVectorPacket& packet, Vector v);

bool verify_integrity(const StateVectorPacket& packet);

// The packet's JSON text: one compact object with the members "checksum",
// "format_version" (2), "metadata", "packet_id", "source_instance", "state_vector"
// (numbers, null for non-finite ones), "state_vector_bits" (each component's bit
// pattern as an unsigned integer), "target_instance", "timestamp" (null when not
// finite) and "transfer_type", in this (sorted) order.
std::string serialize_packet(const StateVectorPacket& packet);

// A packet from its JSON text. Faults, first one wins, each Failure::value:
// "utf8: ..." for bytes that are not UTF-8; "json: <message> at line L column C" for
// text that is not one JSON value or nests deeper than kPacketMaxDepth; "missing or
// non-string identity field '{}'" for "packet_id", "source_instance" and
// "target_instance" in this order; "unknown TransferType: {}" (a missing or
// non-string "transfer_type" reads as the empty name). The vector comes from the
// unsigned 64-bit integers of "state_vector_bits" when that is an array (other
// entries skipped), else from the numbers of "state_vector" when that is an array,
// else it is empty; a "checksum" string is kept as given; a timestamp that is not a
// number reads as now.
StateVectorPacket deserialize_packet(std::string_view bytes);

}  // namespace ombrix
