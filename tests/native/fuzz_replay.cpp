// Replays every fuzz target's seed corpus and regression inputs (tests/fuzz/), so
// each fault the fuzzers found and that was mended stays mended in the ordinary
// suite, with or without a fuzzing compiler. A target stops the process on a fault
// and names the input.
#include "check.hpp"
#include "fuzz/target.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The inputs of a target found in `dir`, in name order; none when it is missing.
std::vector<fs::path> inputs_in(const fs::path& dir) {
    std::vector<fs::path> out;
    if (fs::is_directory(dir))
        for (const auto& entry : fs::directory_iterator(dir))
            if (entry.is_regular_file()) out.push_back(entry.path());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

void fuzz_replay_checks() {
    const fs::path root = OMBRIX_FUZZ_DIR;
    for (const ombrix_fuzz::Target& target : ombrix_fuzz::targets()) {
        const auto seeds = inputs_in(root / "corpus" / target.name);
        native::expect(!seeds.empty(), (std::string("fuzz target has seeds: ") + target.name).c_str());
        auto inputs = seeds;
        const auto regressions = inputs_in(root / "regressions" / target.name);
        inputs.insert(inputs.end(), regressions.begin(), regressions.end());
        for (const fs::path& path : inputs) {
            ombrix_fuzz::current_input() = path.string();
            const std::vector<std::uint8_t> bytes = read_file(path);
            target.run(bytes);
        }
        ombrix_fuzz::current_input().clear();
    }
}
