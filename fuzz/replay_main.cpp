// Runs the fuzz targets without libFuzzer, so that the ordinary build compiles them and the
// test suite exercises them: every target in the program is called on the empty input, on a
// fixed set of generated inputs and on its committed seeds. A target that finds a fault aborts
// the run (its own checks, or the sanitizers), as it would under the fuzzer.
//
//   fuzz_replay TARGET [FILE|DIR...]   TARGET on the generated inputs and on the files given
//   fuzz_replay --list                 the targets in the program
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string_view>
#include <vector>

#include "fuzz/replay_targets.hpp"

namespace {

int run(fuzz_replay::Entry entry, const std::vector<std::uint8_t>& input) {
    // A copy of its own, as libFuzzer gives: a read past the end is then the sanitizers' to see.
    std::vector<std::uint8_t> copy(input);
    return entry(copy.data(), copy.size());
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view first = argc > 1 ? argv[1] : "";
    if (first.empty() || first == "--list") {
        for (const auto& t : fuzz_replay::targets())
            std::printf("%s\n", t.name);
        return first.empty() ? 2 : 0;
    }
    fuzz_replay::Entry entry = nullptr;
    for (const auto& t : fuzz_replay::targets())
        if (first == t.name) entry = t.entry;
    if (entry == nullptr) {
        std::fprintf(stderr, "fuzz_replay: no target %s\n", argv[1]);
        return 2;
    }

    std::size_t inputs = 0;
    run(entry, {});
    ++inputs;
    // Random bytes of every length up to a few hundred, and some longer: most are rejected
    // early, which is the point here; the committed seeds reach further.
    std::mt19937_64 random(0x70656c6d61726421);
    for (std::size_t n = 1; n <= 256; ++n, ++inputs) {
        std::vector<std::uint8_t> input(n);
        for (auto& b : input)
            b = static_cast<std::uint8_t>(random());
        run(entry, input);
    }
    for (std::size_t n : {1000u, 4096u, 65536u}) {
        std::vector<std::uint8_t> input(n);
        for (auto& b : input)
            b = static_cast<std::uint8_t>(random());
        run(entry, input);
        ++inputs;
    }
    for (int i = 2; i < argc; ++i) {
        const std::filesystem::path path(argv[i]);
        if (std::filesystem::is_directory(path)) {
            for (const auto& f : std::filesystem::directory_iterator(path)) {
                if (!f.is_regular_file()) continue;
                run(entry, read_file(f.path()));
                ++inputs;
            }
        } else {
            run(entry, read_file(path));
            ++inputs;
        }
    }
    std::printf("fuzz_replay %s: %zu inputs\n", argv[1], inputs);
    return 0;
}
