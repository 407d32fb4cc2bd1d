// MemoryUnit objects for the other bindings: cells in, the same Python objects out.
#pragma once

#include "bindings/py/object.hpp"
#include "engine/memory/unit.hpp"

namespace ombrix::bind {

// The record of a MemoryUnit Python object: a share of the unit's cell (see
// engine/memory/unit.hpp). The object's borrows go to the cell's flag, so engine
// code and Python see one borrow state per unit.
struct UnitHandle {
    explicit UnitHandle(UnitPtr c) : cell(std::move(c)) {}
    UnitHandle(UnitHandle&& other) noexcept : cell(std::move(other.cell)), self(std::exchange(other.self, nullptr)) {}
    UnitHandle(const UnitHandle&) = delete;
    UnitHandle& operator=(const UnitHandle&) = delete;
    UnitHandle& operator=(UnitHandle&&) = delete;
    // Runs when the Python object is deallocated: the cell forgets its wrapper.
    ~UnitHandle() {
        if (cell && cell->wrapper == self) cell->wrapper = nullptr;
    }

    BorrowFlag& borrow_flag() { return cell->borrow; }
    MemoryUnit& unit() { return cell->unit; }
    const MemoryUnit& unit() const { return cell->unit; }

    UnitPtr cell;
    PyObject* self = nullptr;  // the object that holds this handle
};

// The cell's live MemoryUnit object, or a new one that becomes it.
py::Ref unit_to_python(UnitPtr cell);

// The cell of a MemoryUnit object; anything else raises TypeError naming `argument`.
UnitPtr unit_from_python(PyObject* o, const char* argument);

}  // namespace ombrix::bind
