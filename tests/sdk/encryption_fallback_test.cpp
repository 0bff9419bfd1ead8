// SPDX-License-Identifier: MIT
// Without a usable encryption companion every key operation fails cleanly
// and the rest of the SDK goes on working: no companion at all, one too old,
// one lacking an entry point, and one that loads but fails every operation.
// The home path override points the SDK at each stand-in in turn. The
// programmer runs in a process of its own: the simulator uses the real
// companion, and a library already in this process would be found first.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "KestrelControlSDK.h"
#include "common/temp_dir.h"

extern char** environ;

namespace {

constexpr std::uint32_t k_home_path = 0x58006000;
constexpr std::uint32_t k_list_objects = 0xA5001013;
constexpr std::uint32_t k_new_image_key = 0xA5001015;
constexpr std::uint32_t k_make_container = 0xA5001016;

// kestrel-sim with two stored images, until this process closes its input.
class ProgrammerProcess {
public:
    ProgrammerProcess() {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::string program = KESTREL_SIM_PATH, option = "--programmer",
                    spec = "ip=127.0.0.2,images=first;second", exit_on_eof = "--exit-on-eof";
        char* argv[] = {program.data(), option.data(), spec.data(), exit_on_eof.data(), nullptr};
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }
    ~ProgrammerProcess() {
        if (input_ >= 0) ::close(input_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        if (output_ >= 0) ::close(output_);
    }
    // A line per programmer, then "ready"; the pipe closes if it could not start.
    bool ready() {
        std::string line;
        char c = 0;
        while (pid_ > 0 && ::read(output_, &c, 1) == 1) {
            if (c != '\n') {
                line.push_back(c);
            } else if (line == "ready") {
                return true;
            } else {
                line.clear();
            }
        }
        return false;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
};

TEST(EncryptionFallback, KeyFeaturesFailAndEverythingElseWorksWithoutAUsableCompanion) {
    kestrel::testing::TempDir dir;
    setenv("KESTREL_REGISTRY", dir.file("registry.json").c_str(), 1);
    ProgrammerProcess programmer;
    ASSERT_TRUE(programmer.ready());
    const int h = connectToKestrel("127.0.0.2");
    ASSERT_EQ(h, 1);

    const std::string standins = KESTREL_STANDIN_DIR;
    // Loading is retried until a companion is kept, so the one that loads comes last.
    for (const char* form : {"none", "too_old", "without_signing", "oldest_accepted"}) {
        const std::string home = standins + "/" + form + "/home";
        ASSERT_TRUE(kestrelSpecialFeatures(static_cast<int32_t>(k_home_path), 0, 0, 0, 0,
                                           const_cast<char*>(home.c_str()), nullptr));
        const char* text = nullptr;
        std::string name = "Key";
        EXPECT_FALSE(kestrelSpecialFeatures(static_cast<int32_t>(k_new_image_key), 0, 0, 0, 0, name.data(), &text))
            << form;
        std::string files = dir.file("a") + "," + dir.file("b");
        EXPECT_FALSE(kestrelSpecialFeatures(static_cast<int32_t>(k_make_container), 0, 0, 0, 0, files.data(), &text))
            << form;
        EXPECT_EQ(countKestrelImages(h), 2) << form;
        EXPECT_STREQ(getImageDescription(h, 2), "second") << form;
        EXPECT_TRUE(kestrelSpecialFeatures(static_cast<int32_t>(k_list_objects), 0, static_cast<uint32_t>(h), 0, 0,
                                           nullptr, &text))
            << form;
    }
    disconnectFromAllKestrels();
}

}  // namespace
