// Runs the fuzz targets without libFuzzer, so that the ordinary build compiles them and the
// test suite exercises them: every target in the program is called on the empty input, on a
// fixed set of generated inputs and on its committed seeds. A target that finds a fault aborts
// the run (its own checks, or the sanitizers), as it would under the fuzzer.
//
//   fuzz_replay TARGET [FILE|DIR...]       TARGET on the generated inputs and on the files given
//   fuzz_replay --seeds DIR TARGET...      each TARGET on the generated inputs and on DIR/TARGET
//   fuzz_replay --list                     the targets in the program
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

// The target's generated inputs, then the files given (a directory stands for its files).
std::size_t replay(fuzz_replay::Entry entry, const std::vector<std::filesystem::path>& paths) {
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
    for (const auto& path : paths) {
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
    return inputs;
}

fuzz_replay::Entry find(std::string_view name) {
    for (const auto& t : fuzz_replay::targets())
        if (name == t.name) return t.entry;
    std::fprintf(stderr, "fuzz_replay: no target %.*s\n", static_cast<int>(name.size()),
                 name.data());
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view first = argc > 1 ? argv[1] : "";
    if (first.empty() || first == "--list") {
        for (const auto& t : fuzz_replay::targets())
            std::printf("%s\n", t.name);
        return first.empty() ? 2 : 0;
    }
    // Several targets in one process, each with its seeds from SEEDS/<target> where there are
    // any: a sanitized program's start and exit cost more than most targets' replay.
    if (first == "--seeds") {
        if (argc < 4) {
            std::fprintf(stderr, "fuzz_replay: --seeds DIR TARGET...\n");
            return 2;
        }
        const std::filesystem::path seeds(argv[2]);
        for (int i = 3; i < argc; ++i) {
            const fuzz_replay::Entry entry = find(argv[i]);
            if (entry == nullptr) return 2;
            std::vector<std::filesystem::path> paths;
            if (std::filesystem::is_directory(seeds / argv[i])) paths.push_back(seeds / argv[i]);
            std::printf("fuzz_replay %s: %zu inputs\n", argv[i], replay(entry, paths));
            std::fflush(stdout);
        }
        return 0;
    }
    const fuzz_replay::Entry entry = find(first);
    if (entry == nullptr) return 2;
    std::printf("fuzz_replay %s: %zu inputs\n", argv[1],
                replay(entry, std::vector<std::filesystem::path>(argv + 2, argv + argc)));
    return 0;
}
