// The literal cache's Python side as other areas use it: the dict forms of its
// records.
#pragma once

#include "bindings/py/ref.hpp"
#include "engine/literal_cache/cache.hpp"

namespace ombrix::bind {

// The entity dict: "key", "kind", "value", "context", "timestamp", "access_count",
// "importance", in this order.
py::Ref code_entity_to_dict(const CodeEntity& entity);
// Reads an entity dict; `data` must be a dict (read with the plain dict lookup).
// KeyError for a missing "kind", "key" or "value"; conversion errors unprefixed.
CodeEntity code_entity_from_dict(PyObject* data);

// Dicts of the side collections' records; `omit_texts` blanks their texts.
py::Ref test_summary_to_dict(const TestSummary& summary, bool omit_texts);
py::Ref error_pattern_to_dict(const ErrorPattern& record, bool omit_texts);
py::Ref decision_entry_dict(const DecisionRecord& record, bool omit_texts);
py::Ref code_structure_to_dict(const FileStructure& structure);

}  // namespace ombrix::bind
