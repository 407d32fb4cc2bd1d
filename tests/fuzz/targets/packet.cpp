// State-vector packets from their JSON text: every text is a packet or a ValueError,
// and a packet read survives its own wire form bit for bit.
#include "engine/common/error.hpp"
#include "engine/cortex/packet.hpp"
#include "fuzz/target.hpp"

#include <bit>
#include <cstring>

using namespace ombrix;
using ombrix_fuzz::require;

namespace {

// Compares the vectors' bytes rather than their values, so NaN payloads and the sign of zero must
// match too; `==` would call NaN unequal to itself and 0.0 equal to -0.0.
bool same_bits(const Vector& a, const Vector& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

}  // namespace

OMBRIX_FUZZ_TARGET("packet") {
    StateVectorPacket packet;
    try {
        packet = deserialize_packet(ombrix_fuzz::text_of(data));
    } catch (const Failure& f) {
        require(f.kind == Failure::Kind::Value && !f.message.empty(), "a refused packet is a ValueError");
        return;
    }
    require(packet.size_bytes == packet.state_vector.size() * sizeof(double), "the size is the vector's");
    const bool intact = verify_integrity(packet);

    const std::string text = serialize_packet(packet);
    // Outside the try: a text written from an accepted packet must read back, so a refusal here
    // escapes as a fault.
    const StateVectorPacket again = deserialize_packet(text);
    require(again.packet_id == packet.packet_id && again.source_instance == packet.source_instance &&
                again.target_instance == packet.target_instance && again.transfer_type == packet.transfer_type,
            "identity and kind survive the wire form");
    require(same_bits(again.state_vector, packet.state_vector), "the vector survives bit for bit");
    require(again.metadata == packet.metadata && again.checksum == packet.checksum, "metadata and checksum survive");
    // Compared as bits for the same NaN and signed-zero reason as the vector.
    require(std::bit_cast<std::uint64_t>(again.timestamp) == std::bit_cast<std::uint64_t>(packet.timestamp),
            "the timestamp survives");
    require(verify_integrity(again) == intact, "the integrity check agrees on both sides");
    require(serialize_packet(again) == text, "the wire form is a fixed point");
}
