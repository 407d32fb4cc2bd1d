// The JSON reader behind packets and meta texts, with the writer as its check:
// whatever text it accepts, its tree written out reads back to the same tree, and
// writing is a fixed point after one round.
#include "engine/common/json_reader.hpp"
#include "engine/common/json_writer.hpp"
#include "engine/common/text.hpp"
#include "fuzz/target.hpp"

using namespace ombrix;
using ombrix_fuzz::require;

OMBRIX_FUZZ_TARGET("json") {
    const std::string_view text = ombrix_fuzz::text_of(data);
    if (const auto fault = find_utf8_fault(text)) {
        require(fault->index + fault->length <= text.size(), "a UTF-8 fault lies within the text");
        return;
    }
    const JsonDocument doc = read_json(text, kMaxJsonDepth);
    if (doc.error) {
        require(doc.value.is_null(), "a failed read gives null");
        require(doc.error->line >= 1 && doc.error->column <= text.size(), "a fault's place lies within the text");
        return;
    }
    const std::string once = to_json_text(doc.value);
    require(!find_utf8_fault(once), "the writer writes UTF-8");
    const JsonDocument again = read_json(once, kMaxJsonDepth);
    require(!again.error, "the written text reads back");
    require(again.value == doc.value, "the written text reads back to the same tree");
    require(to_json_text(again.value) == once, "writing the tree read back gives the same text");
}
