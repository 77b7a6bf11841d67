// The node identity file: created once, loudly, owner-only and never over anything; loaded
// silently afterwards; and a file that is there but wrong is never replaced.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/src/destination.hpp"
#include "daemon/src/identity.hpp"
#include "std/src/storage/file_routines.hpp"
#include "std/tests/log_capture.hpp"
#include "std/tests/temp_dir.hpp"

using namespace pelmard;
using vorlane_core::Bytes;
using vorlane_std::LogCapture;
using vorlane_std::test::TempDir;
namespace fs = std::filesystem;

namespace {

// Replaces whatever the path holds with exactly these bytes, opened in binary mode so no newline
// translation alters them; the cases below use it to plant wrong files.
void write_bytes(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// Reads the whole file through the library routine, and any read failure gives an empty buffer, so
// a missing file compares equal to an empty one.
Bytes read_bytes(const fs::path& path) {
    auto r = vorlane_std::read_file(path);
    return r ? *r : Bytes{};
}

// Keeps only the permission bits, since 07777 drops the file-type bits: a regular file with mode
// 0600 gives 0600 rather than 0100600. A failed stat gives 0.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Sets the process's file-creation mask while it lives.
class Umask {
public:
    // umask returns the mask it replaced, and that mask is kept so the destructor can restore it
    // and no later test runs under the changed mask.
    explicit Umask(mode_t mask) : old_(::umask(mask)) {}
    ~Umask() { ::umask(old_); }

private:
    mode_t old_;
};

// Collects everything the identity code prints through its print seam, so the announcement text
// can be compared exactly.
struct Printed {
    std::string text;
    // The returned seam captures this by pointer, so the Printed must outlive every call that uses
    // the seam.
    IdentityFileSeams seams() {
        IdentityFileSeams s;
        s.print = [this](std::string_view t) { text += t; };
        return s;
    }
};

TEST(IdentityFile, AMissingFileIsCreatedOwnerOnlyAndAnnouncedOnce) {
    TempDir tmp;
    const fs::path path = fs::path(tmp.path()) / "config" / "pelmard" / "identity";
    // With a zero mask, new files keep whatever mode is requested, so the 0600 and 0700 checked
    // below are modes the identity code sets itself.
    Umask mask(0);
    Printed printed;
    // Captures identity-target events at Warn and above; the creation must log exactly one of
    // them.
    LogCapture log(kIdentityTarget, vorlane_core::log::Level::Warn);
    auto created = load_or_create_identity(path, printed.seams());
    ASSERT_TRUE(created) << to_string(created.error());
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(path.parent_path()), 0700u);
    const Bytes bytes = read_bytes(path);
    // The stored file is exactly 64 bytes, and those bytes equal the identity's private key bytes.
    ASSERT_EQ(bytes.size(), 64u);
    const auto key = created->private_key_bytes();
    ASSERT_TRUE(key);
    EXPECT_EQ(bytes, Bytes(key->view().begin(), key->view().end()));
    // Nothing else is left in the directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()),
              1);

    // The propagation destination hash in hex must appear in the printed notice and in the log
    // fields.
    const std::string hex = propagation_destination_hash(*created).hex();
    EXPECT_EQ(printed.text,
              "pelmard: no identity at " + path.string() +
                  ", so a NEW node address was created:\n"
                  "pelmard:   " +
                  hex +
                  "\n"
                  "pelmard: no client and no peer knows this address yet. If this host is meant "
                  "to continue an existing node, stop pelmard now, copy that node's identity "
                  "file over " +
                  path.string() +
                  ", and start again \u2014 the address above will then be gone for good.\n");
    const auto events = log.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "PN_IDENTITY_CREATED");
    EXPECT_EQ(events[0].fields, (std::vector<std::pair<std::string, std::string>>{
                                    {"path", path.string()}, {"propagation", hex}}));

    // The address is the propagation destination of the identity the file holds.
    Printed again;
    // A second call on the existing file must load it quietly: nothing printed, the event count
    // still one, and the same identity hash.
    auto loaded = load_or_create_identity(path, again.seams());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(again.text, "");
    EXPECT_EQ(log.events().size(), 1u);
    EXPECT_EQ(loaded->hash(), created->hash());
    // Builds the inbound single destination for aspect "umbel" with "propagation" from the loaded
    // identity; its hash must equal the printed address.
    auto destination = vorlane_core::Destination::create(*loaded, vorlane_core::Direction::In,
                                                         vorlane_core::DestinationType::Single,
                                                         "umbel", {"propagation"});
    ASSERT_TRUE(destination);
    EXPECT_EQ(destination->hash.hex(), hex);
}

TEST(IdentityFile, AFileThatIsThereButWrongIsNeverReplaced) {
    TempDir tmp;
    // make builds what sits at the path beforehand; metadata, when set, stands in for the metadata
    // lookup and returns an errno; after_check runs through before_create; error labels the
    // expected failure.
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        std::function<int(const fs::path&)> metadata;
        std::function<void(const fs::path&)> after_check;
        std::string error;
    };
    // Returns a maker that writes n bytes of 0x5A; sizes 0, 63 and 65 sit around the 64 bytes a
    // created file holds.
    const auto file_of = [](std::size_t n) {
        return [n](const fs::path& p) { write_bytes(p, Bytes(n, 0x5A)); };
    };
    const auto unreadable = [](const fs::path& p) {
        return to_string(IdentityFileError::unreadable(p));
    };
    // Expected Io text: the path, a colon, then the platform message for the errno.
    const auto io = [](const fs::path& p, int code) {
        return p.string() + ": " + vorlane_std::PlatformIoError::from_errno(code).message;
    };
    const std::vector<Case> cases = {
        {"empty", file_of(0), {}, {}, "unreadable"},
        {"63 bytes", file_of(63), {}, {}, "unreadable"},
        {"65 bytes", file_of(65), {}, {}, "unreadable"},
        {"a directory", [](const fs::path& p) { fs::create_directory(p); }, {}, {}, "EISDIR"},
        // The file is there, but its metadata cannot be read just now.
        {"metadata fails", file_of(64), [](const fs::path&) { return EIO; }, {}, "EIO"},
        // Another process made the file between the check and the creation.
        {"placed after the check",
         {},
         [](const fs::path&) { return ENOENT; },
         file_of(64),
         "EEXIST"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case gets its own numbered directory, so the entry count below sees only that
        // case's files.
        const fs::path dir = fs::path(tmp.path()) / std::to_string(n++);
        fs::create_directory(dir);
        const fs::path path = dir / "identity";
        if (c.make) c.make(path);
        IdentityFileSeams seams;
        std::string printed;
        seams.print = [&](std::string_view t) { printed += t; };
        seams.metadata = c.metadata;
        // Captures path and c by reference; both live until the call below returns.
        if (c.after_check) seams.before_create = [&] { c.after_check(path); };
        // Snapshots the existing bytes so the check below can show they were left as they were.
        const bool was_file = fs::is_regular_file(path);
        const Bytes before = was_file ? read_bytes(path) : Bytes{};

        auto got = load_or_create_identity(path, seams);
        ASSERT_FALSE(got) << c.what;
        // Maps the label to the exact expected text; any label other than unreadable, EISDIR or
        // EIO means EEXIST.
        const std::string want = c.error == "unreadable" ? unreadable(path)
                                 : c.error == "EISDIR"   ? io(path, EISDIR)
                                 : c.error == "EIO"      ? io(path, EIO)
                                                         : io(path, EEXIST);
        EXPECT_EQ(to_string(got.error()), want) << c.what;
        EXPECT_EQ(got.error().kind, c.error == "unreadable" ? IdentityFileError::Kind::Unreadable
                                                            : IdentityFileError::Kind::Io)
            << c.what;
        EXPECT_EQ(printed, "") << c.what;
        // A file left at the path must be unchanged: either its original bytes or, in the
        // late-placed case, the 64 bytes of 0x5A written by before_create.
        if (fs::is_regular_file(path)) {
            EXPECT_EQ(read_bytes(path), c.after_check ? Bytes(64, 0x5A) : before) << c.what;
        }
        // Nothing but what was there.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1)
            << c.what;
    }
}

// Pins the wording of each error kind; formatting an Io error through fmt gives the path, a colon
// and the platform message.
TEST(IdentityFile, ErrorTexts) {
    EXPECT_EQ(to_string(IdentityFileError::unreadable("/etc/pelmard/identity")),
              "/etc/pelmard/identity is not a readable identity record.\n"
              "  This file is the node's address: it is not replaced automatically, because a "
              "new one would strand every client configured with the old destination hash.\n"
              "  Restore it from a backup, or move it aside to start over with a new node "
              "address.");
    EXPECT_EQ(to_string(IdentityFileError::no_private_key()),
              "the generated identity has no private key to store");
    EXPECT_EQ(
        fmt::format("{}", IdentityFileError::io("/x/identity",
                                                vorlane_std::PlatformIoError::from_errno(EACCES))),
        "/x/identity: Permission denied");
}

// A parent path that is a regular file gives an Io error with os code ENOTDIR, not Unreadable;
// this goes through the overload that takes no seams.
TEST(IdentityFile, APathThroughAFileIsIo) {
    TempDir tmp;
    const fs::path file = fs::path(tmp.path()) / "file";
    write_bytes(file, Bytes(3, 1));
    auto got = load_or_create_identity(file / "identity");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, IdentityFileError::Kind::Io);
    EXPECT_EQ(got.error().error.os_code, ENOTDIR);
}

}  // namespace
