// StateVectorPacket: a state vector with its JSON wire form.
//
// The packet's record sits behind its own lock; getters, the vector setter,
// serialize and verify_integrity hold it for the native work only and build their
// Python results after releasing it.
#include "bindings/classes.hpp"
#include "engine/common/clock.hpp"
#include "engine/common/lock.hpp"
#include "engine/cortex/packet.hpp"

#include <utility>

namespace ombrix::bind {
namespace {

using Self = py::Object<Locked<StateVectorPacket>>;

// `metadata` and `timestamp` have None defaults, so passing None is the same as omitting them.
constexpr const char* kSignature =
    "StateVectorPacket(packet_id, source_instance, target_instance, transfer_type, state_vector, metadata=None, "
    "timestamp=None)";

// Positions of the parameters in kSignature. `a.get` and `a.has` rely on this order matching the
// signature text.
enum : std::size_t {
    kPacketId,
    kSourceInstance,
    kTargetInstance,
    kTransferType,
    kStateVector,
    kMetadata,
    kTimestamp,
};

// Every argument is converted, in signature order, before the kind is parsed.
Locked<StateVectorPacket> make_packet(const py::Args& a) {
    std::string packet_id = a.get<std::string>(kPacketId);
    std::string source_instance = a.get<std::string>(kSourceInstance);
    std::string target_instance = a.get<std::string>(kTargetInstance);
    const std::string transfer_name = a.get<std::string>(kTransferType);
    Vector state_vector = a.get<Vector>(kStateVector);
    std::vector<std::pair<std::string, std::string>> metadata;
    // Without metadata the packet gets an empty list of key/value pairs.
    if (a.has(kMetadata)) metadata = a.get<std::vector<std::pair<std::string, std::string>>>(kMetadata);
    // A missing timestamp is taken from the clock when the packet is constructed, not when it is
    // serialized.
    const double timestamp = a.has(kTimestamp) ? a.get<double>(kTimestamp) : now_seconds();
    // Parsed only after every conversion has succeeded. An unknown transfer name therefore
    // surfaces only when all other arguments are well-formed.
    const TransferType transfer_type = parse_transfer_type(transfer_name);
    return Locked<StateVectorPacket>(new_packet(std::move(packet_id), std::move(source_instance),
                                                std::move(target_instance), transfer_type, std::move(state_vector),
                                                std::move(metadata), timestamp));
}

// `Member` is a pointer to a StateVectorPacket field. One template serves every plain getter, each
// copying its field under the read lock.
template <auto Member>
py::Ref field(Self& self) {
    return py::to_python(self.value.read([](const StateVectorPacket& p) { return p.*Member; }));
}

// The stored enum value is returned to Python as its name text.
py::Ref get_transfer_type(Self& self) {
    return py::text(transfer_type_name(self.value.read([](const StateVectorPacket& p) { return p.transfer_type; })));
}

// Goes through set_packet_vector rather than assigning the field directly, under the packet's
// change lock.
void set_state_vector(Self& self, Vector v) {
    self.value.change([&](StateVectorPacket& p) { set_packet_vector(p, std::move(v)); });
}

// serialize_packet runs on the packet under the read lock; the bytes object is made from its
// result afterwards.
py::Ref serialize(Self& self, const py::Args&) { return py::bytes(self.value.read(&serialize_packet)); }

// Static method. Any error from deserialize_packet propagates before a Python object is created.
py::Ref deserialize(const py::Args& a) {
    const py::Bytes data = a.get<py::Bytes>(0);
    return py::wrap(Locked<StateVectorPacket>(deserialize_packet(data.data)));
}

// verify_integrity runs under the read lock and yields a plain bool.
py::Ref verify(Self& self, const py::Args&) { return py::bool_(self.value.read(&verify_integrity)); }

py::ClassSpec describe() {
    return {
        .name = "StateVectorPacket",
        .signature = kSignature,
        .tp_new = py::constructor<Locked<StateVectorPacket>, &make_packet>(kSignature),
        .methods =
            {
                py::method<&serialize>("serialize($self)"),
                py::static_method<&deserialize>("deserialize(data)"),
                py::method<&verify>("verify_integrity($self)"),
            },
        .properties =
            {
                py::property<&field<&StateVectorPacket::packet_id>>("packet_id"),
                py::property<&field<&StateVectorPacket::source_instance>>("source_instance"),
                py::property<&field<&StateVectorPacket::target_instance>>("target_instance"),
                py::property<&field<&StateVectorPacket::checksum>>("checksum"),
                py::property<&get_transfer_type>("transfer_type"),
                py::property<&field<&StateVectorPacket::state_vector>, &set_state_vector, py::Borrow::Shared>(
                    "state_vector", "v"),
                py::property<&field<&StateVectorPacket::timestamp>>("timestamp"),
                py::property<&field<&StateVectorPacket::size_bytes>>("size_bytes"),
            },
    };
}

}  // namespace
}  // namespace ombrix::bind

// Created on the first call and cached in `type` for later calls.
template <>
PyTypeObject* py::type_object<ombrix::Locked<ombrix::StateVectorPacket>>() {
    static PyTypeObject* type = nullptr;
    return py::make_type_once<ombrix::Locked<ombrix::StateVectorPacket>>(type, &ombrix::bind::describe);
}
