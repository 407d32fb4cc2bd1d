// The literal cache's Python side as other areas use it: the dict forms of the cache
// and of its records.
//
// Writers build new Python objects from native records; callers copy the record
// under the cache's lock first (see literal_cache_to_dict). Readers take a dict (or
// a dict subclass, read with the plain dict lookup), convert every value before
// returning, and report the first failure: KeyError with the name of a missing
// required key, the conversion's TypeError or OverflowError otherwise. A key present
// with None is present: it fails like any other value of the wrong kind.
#pragma once

#include "bindings/py/ref.hpp"
#include "engine/literal_cache/cache.hpp"

namespace ombrix::bind {

// The literal-cache dict: "capacity", "context_budget", the fixed weights 0.4, 0.35
// and 0.25 (never the cache's own), "entities" (by key in byte order),
// "test_history", "error_patterns" (ranked), "decisions", "invariants",
// "code_structures" (by path in byte order). With `omit_texts` the shape, the numbers
// and the order stay (sorts use the real texts) while every cached text is blank,
// the name lists, invariants and code structures empty.
//
// It builds Python objects, so no lock may be held: copy the cache under its lock
// and pass the copy, e.g.
//   LiteralCache copy = cell.record.read([](const LiteralCache& c) { return c; });
//   py::Ref dict = literal_cache_to_dict(copy, omit_texts);
py::Ref literal_cache_to_dict(const LiteralCache& cache, bool omit_texts);

// Reads a literal-cache dict (`data` a dict; the caller checks) into a new record
// that nobody else sees yet, so values are converted (and may run their own Python
// code) without any lock. Absent keys take the constructor's defaults. Entities are
// stored one by one with the store rule. The code structures are restored as they
// are when the dict has "entities" (it lists every entity the cache held, those of
// the structures included); without "entities" they are applied in carry-over mode
// and make their class and function entities.
LiteralCache literal_cache_from_dict(PyObject* data);

// The entity dict: "key", "kind", "value", "context", "timestamp", "access_count",
// "importance", in this order; `omit_texts` blanks key, value and context.
py::Ref code_entity_to_dict(const CodeEntity& entity, bool omit_texts);
// Reads an entity dict: "kind" and "key" before the kind is parsed, then "value".
CodeEntity code_entity_from_dict(PyObject* data);

// Dicts of the side collections' records; `omit_texts` blanks their texts.
py::Ref test_summary_to_dict(const TestSummary& summary, bool omit_texts);
py::Ref error_pattern_to_dict(const ErrorPattern& record, bool omit_texts);
py::Ref decision_entry_dict(const DecisionRecord& record, bool omit_texts);
py::Ref code_structure_to_dict(const FileStructure& structure);

TestSummary test_summary_from_dict(PyObject* data);
ErrorPattern error_pattern_from_dict(PyObject* data);
DecisionRecord decision_record_from_dict(PyObject* data);
// "returns" of any type but str means no return annotation; a "lineno" outside
// 0..4294967295 raises OverflowError "out of range integral type conversion attempted".
FileStructure code_structure_from_dict(PyObject* data);

}  // namespace ombrix::bind
