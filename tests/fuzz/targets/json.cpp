// The JSON reader behind packets and meta texts, with the writer as its check:
// whatever text it accepts, its tree written out reads back to the same tree, and
// writing is a fixed point after one round. The cost pre-scan meets every input, and
// a meta map is read only from a text that reads as an object with the same keys.
#include "engine/common/json_reader.hpp"
#include "engine/common/json_writer.hpp"
#include "engine/common/text.hpp"
#include "fuzz/target.hpp"

using namespace ombrix;
using ombrix_fuzz::require;

OMBRIX_FUZZ_TARGET("json") {
    const std::string_view text = ombrix_fuzz::text_of(data);
    const std::uint64_t cost = json_load_cost(text);
    const std::optional<MetaMap> meta = read_meta_json(text);
    if (const auto fault = find_utf8_fault(text)) {
        require(fault->index + fault->length <= text.size(), "a UTF-8 fault lies within the text");
        require(!meta, "a text that is not UTF-8 gives no meta map");
        return;
    }
    const JsonDocument doc = read_json(text, kMaxJsonDepth);
    if (meta) {
        require(!doc.error && doc.value.kind() == JsonValue::Kind::Object, "a meta map's text reads as an object");
        require(doc.value.as_object().size() == meta->size(), "a meta map holds each key once");
        for (const JsonMember& e : *meta) require(doc.value.member(e.key) != nullptr, "a meta map's keys are the object's");
    }
    if (doc.error) {
        require(doc.value.is_null(), "a failed read gives null");
        require(doc.error->line >= 1 && doc.error->column <= text.size(), "a fault's place lies within the text");
        return;
    }
    require(cost >= 9, "a value costs at least its slot");
    const std::string once = to_json_text(doc.value);
    require(!find_utf8_fault(once), "the writer writes UTF-8");
    const JsonDocument again = read_json(once, kMaxJsonDepth);
    require(!again.error, "the written text reads back");
    require(again.value == doc.value, "the written text reads back to the same tree");
    require(to_json_text(again.value) == once, "writing the tree read back gives the same text");
}
