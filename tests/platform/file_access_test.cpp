// SPDX-License-Identifier: MIT
#include "platform/file_access.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/temp_dir.h"

namespace {

using namespace kestrel::platform;
using kestrel::testing::TempDir;
namespace fs = std::filesystem;

// A binary, truncating write; operator<< writes the string's full size, so embedded NULs reach the
// file.
void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Only the folder's direct entries, by file name. The replace tests compare these sets to catch
// leftover temporary files.
std::set<std::string> names_in(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// For each case, ReadOnlyFile's state and size and read_whole_file's result must agree. Size is 0
// and content is nullopt for anything that is not a regular file.
TEST(FileAccess, WhatIsAtAPathReadsAsItIs) {
    TempDir dir;
    struct Case {
        const char* why;
        std::function<std::string(const TempDir&)> make;  // returns the path to look at
        PathState state;
        std::optional<std::string> content;
    };
    // Built with an explicit length so the NUL and the three bytes after it are kept.
    const std::string binary("abc\0def", 7);
    const Case cases[] = {
        {"missing file", [](const TempDir& d) { return d.file("missing"); }, PathState::absent, std::nullopt},
        {"a file where a folder should be",
         [](const TempDir& d) {
             write_file(d.file("plain"), "x");
             // A path through a regular file as if it were a folder reads as absent, not as an
             // error.
             return d.file("plain") + "/inside";
         },
         PathState::absent, std::nullopt},
        {"empty file",
         [](const TempDir& d) {
             write_file(d.file("empty"), "");
             return d.file("empty");
         },
         PathState::regular_file, std::string()},
        {"bytes with a NUL among them",
         [&](const TempDir& d) {
             write_file(d.file("binary"), binary);
             return d.file("binary");
         },
         PathState::regular_file, binary},
        {"directory",
         [](const TempDir& d) {
             fs::create_directory(d.file("folder"));
             return d.file("folder");
         },
         PathState::directory, std::nullopt},
        {"FIFO with no writer does not stall the reader",
         [](const TempDir& d) {
             ::mkfifo(d.file("fifo").c_str(), 0600);
             return d.file("fifo");
         },
         PathState::other, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string path = c.make(dir);
        const ReadOnlyFile file(path);
        EXPECT_EQ(file.state(), c.state);
        EXPECT_EQ(file.size(), c.content ? c.content->size() : 0u);
        EXPECT_EQ(read_whole_file(path), c.content);
    }
}

TEST(FileAccess, ALockHeldThroughAnotherOpenFileIsReportedHeld) {
    // Locks belong to an open file, not to a process, so a second open in this
    // process meets the first exactly as another process would.
    TempDir dir;
    const std::string path = dir.file("locked");
    write_file(path, "content");
    struct Case {
        LockMode first, second;
        bool second_taken;
    };
    const Case cases[] = {
        {LockMode::shared, LockMode::shared, true},
        {LockMode::shared, LockMode::exclusive, false},
        {LockMode::exclusive, LockMode::shared, false},
        {LockMode::exclusive, LockMode::exclusive, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "first " << static_cast<int>(c.first) << ", second "
                                          << static_cast<int>(c.second));
        // second is opened before first and outlives it, so it sees first's lock and then its
        // release.
        ReadOnlyFile second(path);
        {
            ReadOnlyFile first(path);
            ASSERT_TRUE(first.try_lock(c.first));
            EXPECT_EQ(second.try_lock(c.second), c.second_taken);
        }
        // In the shared-then-shared row, second already holds a shared lock here; it must still be
        // able to take an exclusive one.
        EXPECT_TRUE(second.try_lock(LockMode::exclusive)) << "closing the holder releases its lock";
    }
    EXPECT_FALSE(ReadOnlyFile(dir.file("missing")).try_lock(LockMode::shared)) << "nothing open, nothing locked";
}

TEST(FileAccess, ReplacingLeavesTheNewContentAndNoTemporaryFile) {
    struct Case {
        const char* why;
        bool old_file;
        bool through_link;
    };
    const Case cases[] = {
        {"no file before", false, false},
        {"an old file with its own permissions", true, false},
        {"an old file behind a symbolic link", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir dir;
        const std::string file = dir.file("settings.json");
        const std::string link = dir.file("link.json");
        // Only the target and, where made, the link may remain; any other name would be a leftover
        // temporary file.
        std::set<std::string> expected_names{"settings.json"};
        if (c.old_file) {
            write_file(file, "an older and longer content");
            ::chmod(file.c_str(), 0640);
        }
        if (c.through_link) {
            fs::create_symlink(file, link);
            expected_names.insert("link.json");
        }
        // Replacing through the link must write the target file and leave the link a link.
        ASSERT_EQ(replace_file_atomically(c.through_link ? link : file, "new"), ReplaceResult::replaced);
        EXPECT_EQ(read_whole_file(file), "new");
        EXPECT_EQ(names_in(dir.path()), expected_names);
        if (c.through_link) {
            EXPECT_TRUE(fs::is_symlink(link));
        }
        if (c.old_file) {
            struct stat info {};
            ASSERT_EQ(::stat(file.c_str(), &info), 0);
            // Masks off the file type bits so only the permission bits are compared.
            EXPECT_EQ(info.st_mode & 07777, 0640u);
        }
    }
}

TEST(FileAccess, AReplaceThatCannotHappenChangesNothing) {
    TempDir dir;
    const std::string folder = dir.file("in-the-way");
    fs::create_directory(folder);
    write_file(folder + "/kept", "kept");
    // A directory in the way makes the replace fail, and its content and the folder listing stay
    // as they were.
    EXPECT_EQ(replace_file_atomically(folder, "new"), ReplaceResult::failed);
    EXPECT_EQ(read_whole_file(folder + "/kept"), "kept");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"in-the-way"}) << "no temporary file left";

    // A path whose folder does not exist is reported as temporary_refused rather than failed, and
    // it leaves no file behind either.
    EXPECT_EQ(replace_file_atomically(dir.file("no-such-folder/file"), "new"), ReplaceResult::temporary_refused);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"in-the-way"});
}

TEST(FileAccess, AReaderSeesTheOldContentOrTheNewNeverAMixture) {
    TempDir dir;
    const std::string path = dir.file("shared.json");
    // Different lengths and bytes, larger than one read, so a torn or
    // half-written file could not pass for either.
    const std::string first(100000, 'a');
    const std::string second(70000, 'b');
    write_file(path, first);

    std::atomic<bool> writing{true};
    std::atomic<int> failed_replaces{0};
    std::thread writer([&] {
        // Round 0 writes second and round 39 writes first, so 40 rounds end on first.
        for (int round = 0; round < 40; ++round) {
            if (replace_file_atomically(path, round % 2 == 0 ? second : first) != ReplaceResult::replaced)
                failed_replaces.fetch_add(1);
        }
        writing.store(false);
    });
    // Reads until one read starts after the writer has finished; the writer
    // stops by itself, so the loop cannot outlive it.
    std::string odd_read;  // what a read found instead of one of the versions
    // Ends on the first odd read, or after a pass whose read began once writing was over.
    for (bool last_pass = false; !last_pass && odd_read.empty();) {
        // Read before the read itself, so the last pass's read starts after the writer's final
        // replace.
        last_pass = !writing.load();
        const std::optional<std::string> seen = read_whole_file(path);
        if (!seen) odd_read = "no file at all";
        else if (*seen != first && *seen != second) odd_read = std::to_string(seen->size()) + " mixed bytes";
    }
    writer.join();
    EXPECT_EQ(odd_read, "");
    EXPECT_EQ(failed_replaces.load(), 0);
    EXPECT_EQ(read_whole_file(path), first) << "the last of an even number of replaces";
}

TEST(FileAccess, WritingInPlaceTruncatesTheOldContent) {
    TempDir dir;
    const std::string path = dir.file("in-place");
    write_file(path, "an older and longer content");
    // The new 3-byte content must not keep the tail of the longer old content.
    ASSERT_TRUE(write_file_in_place(path, "new"));
    EXPECT_EQ(read_whole_file(path), "new");
    EXPECT_FALSE(write_file_in_place(dir.file("no-such-folder/file"), "new"));
}

TEST(FileAccess, StampIsTheModificationTimeAndSizeOfARegularFile) {
    TempDir dir;
    const std::string path = dir.file("stamped");
    write_file(path, "twelve bytes");
    // times[0] is the access time and times[1] the modification time. The stamp must use the
    // latter: 1'700'000'000 s and 987'654'321 ns make 1'700'000'000'987'654'321 ns.
    const struct timespec times[2] = {{1'700'000'000, 123'456'789}, {1'700'000'000, 987'654'321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    EXPECT_EQ(file_stamp(path), (FileStamp{1'700'000'000'987'654'321, 12}));

    fs::create_symlink(path, dir.file("link"));
    // A symbolic link gives the stamp of its target; a directory and a missing path give none.
    EXPECT_EQ(file_stamp(dir.file("link")), file_stamp(path));
    EXPECT_EQ(file_stamp(dir.path()), std::nullopt);
    EXPECT_EQ(file_stamp(dir.file("missing")), std::nullopt);
}

}  // namespace
