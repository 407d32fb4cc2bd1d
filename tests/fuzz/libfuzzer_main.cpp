// The libFuzzer entry of a fuzz program: the one target linked into it.
#include "engine/common/crypto.hpp"
#include "fuzz/target.hpp"

// The crypto library is set up once, as the module's import sets it up.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ombrix::prepare_crypto();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& all = ombrix_fuzz::targets();
    if (all.size() != 1) ombrix_fuzz::fault("a fuzz program holds exactly one target");
    all.front().run({data, size});
    return 0;
}
