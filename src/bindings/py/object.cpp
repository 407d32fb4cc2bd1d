#include "bindings/py/object.hpp"

namespace py {

PyTypeObject* make_type(ClassSpec cls, Py_ssize_t basicsize, destructor dealloc) {
    // Everything a type points at lives as long as the process: types are
    // created once and reused by every import.
    auto* name = new std::string(std::string("ombrix._core.") + cls.name);
    Signature sig(cls.signature);
    const char* doc = sig.doc();

    auto* methods = new std::vector<PyMethodDef>(std::move(cls.methods));
    methods->push_back({nullptr, nullptr, 0, nullptr});
    auto* props = new std::vector<PyGetSetDef>(std::move(cls.properties));
    props->push_back({nullptr, nullptr, nullptr, nullptr, nullptr});

    auto* slots = new std::vector<PyType_Slot>{
        {Py_tp_doc, const_cast<char*>(doc)},
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
        {Py_tp_methods, methods->data()},
        {Py_tp_getset, props->data()},
    };
    if (cls.tp_new) slots->push_back({Py_tp_new, reinterpret_cast<void*>(cls.tp_new)});
    if (cls.repr) slots->push_back({Py_tp_repr, reinterpret_cast<void*>(cls.repr)});
    if (cls.length) slots->push_back({Py_mp_length, reinterpret_cast<void*>(cls.length)});
    slots->push_back({0, nullptr});

    // No Py_TPFLAGS_BASETYPE: the class is final. No GC, no __dict__, no weakrefs.
    auto* type_spec = new PyType_Spec{name->c_str(), static_cast<int>(basicsize), 0, Py_TPFLAGS_DEFAULT, slots->data()};
    PyObject* type = PyType_FromSpec(type_spec);
    if (!type) {
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        PyErr_Format(PyExc_RuntimeError, "cannot create the type object of %s", cls.name);
        Py_XDECREF(t);
        Py_XDECREF(v);
        Py_XDECREF(tb);
        throw ErrorAlreadySet{};
    }
    return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace py
