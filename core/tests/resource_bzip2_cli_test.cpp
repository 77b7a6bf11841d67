// Cross-checks resource compression against the bzip2 command-line tool, run as a child
// process on files in a temporary directory: what it compresses we decompress, and what we
// compress it restores.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/tests/resource_harness.hpp"

using namespace vorlane_core;
using namespace vorlane_core::test;
namespace fs = std::filesystem;

namespace {

// Walks PATH one colon-separated entry at a time and returns the first entry that holds an
// executable `name`. With PATH unset it searches /usr/bin and then /bin.
std::optional<std::string> find_tool(const char* name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t at = 0;
    // The `<=` lets a trailing empty entry be tried. For "a:" the loop sees "a" and then "". An
    // empty entry joins to the bare name, which is checked against the current directory.
    while (at <= dirs.size()) {
        std::size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        fs::path candidate = fs::path(dirs.substr(at, end - at)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        at = end + 1;
    }
    return std::nullopt;
}

// Runs `tool` with `args` in `dir` and gives its exit status (-1 when it did not exit).
int run(const std::string& tool, const std::vector<std::string>& args, const fs::path& dir) {
    std::vector<std::string> argv_strings{tool};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    // The pointers point into argv_strings, so that vector must outlive the execv call.
    std::vector<char*> argv;
    for (auto& s : argv_strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        // In the child, a failed chdir exits with 126 and a failed execv with 127. Either one
        // shows up as a nonzero status to the assertions, and the child never goes on to run the
        // rest of the test.
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        ::execv(tool.c_str(), argv.data());
        ::_exit(127);
    }
    if (pid < 0) return -1;
    int status = 0;
    // Waits for that one child. A wait error, or a child ended by a signal, gives -1.
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& p, ByteView data) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
}

// Creates a uniquely named directory under the system temp path with mkdtemp, and on destruction
// removes it with everything in it. `path` stays empty when creation fails, which the test asserts
// against.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "resource-bz2-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

TEST(ResourceBz2Cli, AgreesWithTheCommandLineTool) {
    auto tool = find_tool("bzip2");
    if (!tool) GTEST_SKIP() << "bzip2 command-line tool not installed";
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());

    struct Case {
        const char* name;
        Bytes data;
    };
    const Case cases[] = {
        {"text", text_data(1'048'575, 1)},
        {"random", noise(200'000, 2)},
        {"empty", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Theirs into ours.
        write_file(dir.path / "theirs", c.data);
        // -k keeps "theirs" for the comparison at the end, and -f lets each case overwrite the
        // previous case's files. -9 picks 900 kB blocks, the same block size the formats tests
        // expect of ours.
        ASSERT_EQ(run(*tool, {"-9", "-k", "-f", "theirs"}, dir.path), 0);
        // The second argument is the advertised size, here the true length, and it sets the output
        // cap.
        auto ours = bz2_decompress(read_file(dir.path / "theirs.bz2"), c.data.size());
        ASSERT_TRUE(ours);
        EXPECT_TRUE(*ours == c.data);

        // Ours into theirs.
        auto packed = bz2_compress(c.data);
        ASSERT_TRUE(packed);
        write_file(dir.path / "ours.bz2", *packed);
        ASSERT_EQ(run(*tool, {"-d", "-k", "-f", "ours.bz2"}, dir.path), 0);
        EXPECT_TRUE(read_file(dir.path / "ours") == c.data);
        // Same settings, same stream.
        EXPECT_TRUE(*packed == read_file(dir.path / "theirs.bz2"));
    }
}

}  // namespace
