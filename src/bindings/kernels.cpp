// Module functions over the shared vector kernels.
#include "bindings/classes.hpp"
#include "engine/common/vector.hpp"

namespace ombrix::bind {
namespace {

// safe_cosine_similarity(a, b, eps=...)
enum : std::size_t { kA, kB, kEps };

py::Ref safe_cosine_similarity(const py::Args& a) {
    const Vector x = a.get<Vector>(kA);
    const Vector y = a.get<Vector>(kB);
    const double eps = a.get_or<double>(kEps, kDefaultEps);
    return py::float_(safe_cosine(x, y, eps));
}

}  // namespace

PyMethodDef* safe_cosine_similarity_def() {
    static PyMethodDef def = py::function<&safe_cosine_similarity>("safe_cosine_similarity(a, b, eps=...)");
    return &def;
}

}  // namespace ombrix::bind
