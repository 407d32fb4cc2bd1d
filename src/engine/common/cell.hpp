// Records shared between the engine and Python.
//
// A record that more than one holder reaches (a state's memory, phase detector and
// literal cache: the state and the child's Python object) lives in a cell held by
// std::shared_ptr. The cell is the record behind its lock and the one borrow flag of
// the record's Python object, so the engine and Python see one borrow state: the
// state takes a shared use of a child for the length of a call that reaches it, and a
// Python method on the child takes its borrow the same way. Only the thread that
// holds the interpreter lock touches cells. (Memory units use a cell of their own
// shape, with a back-pointer to their one live wrapper: engine/memory/unit.hpp.)
#pragma once

#include "engine/common/borrow.hpp"
#include "engine/common/lock.hpp"

#include <memory>
#include <utility>

namespace ombrix {

template <class Record>
struct Cell {
    template <class... A>
    explicit Cell(A&&... args) : record(std::forward<A>(args)...) {}
    Cell(const Cell&) = delete;
    Cell& operator=(const Cell&) = delete;

    // The record's verbs for a holder other than its Python object (the state
    // reaching a child): a shared use of the borrow flag, then the lock. A Python
    // method on the object itself holds its borrow already and goes to `record`.
    template <class F>
    decltype(auto) change(F&& fn) {
        SharedUse use(borrow);
        return record.change(std::forward<F>(fn));
    }
    template <class F>
    auto read(F&& fn) {
        SharedUse use(borrow);
        return record.read(std::forward<F>(fn));
    }

    Locked<Record> record;
    BorrowFlag borrow;
};

template <class Record>
using CellPtr = std::shared_ptr<Cell<Record>>;

template <class Record, class... A>
CellPtr<Record> make_cell(A&&... args) {
    return std::make_shared<Cell<Record>>(std::forward<A>(args)...);
}

}  // namespace ombrix
