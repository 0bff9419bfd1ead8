// SPDX-License-Identifier: MIT
#include "support/shared_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/named_shared_memory.h"

// The process's environment, handed on unchanged to each spawned helper by posix_spawn.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using kestrel::platform::NamedProcessMutex;
using kestrel::platform::NamedSharedBlock;
using kestrel::support::acquire_shared_slot;
using kestrel::support::k_shared_slot_table_size;
using kestrel::support::read_shared_slot;
using kestrel::support::release_shared_slot;
using kestrel::support::shared_slot_owner_id;
using kestrel::support::SharedSlot;
using kestrel::support::TSharedMemoryClass;
using kestrel::support::write_shared_slot;
using Clock = std::chrono::steady_clock;

constexpr int k_slot = kestrel::support::k_usb_driver_start_slot;
// A slot whose contents have not changed for this many milliseconds may be taken by a waiter. The
// value is passed both to the helpers and to acquire_shared_slot.
constexpr std::uint32_t k_staleness_ms = 3000;
constexpr std::uint32_t k_poll_pause_ms = 25;
// Room for one poll pause plus scheduling on a loaded machine or under a sanitizer.
constexpr auto k_tolerance = 400ms;
// Upper bound for every read from and wait on a helper, so a hung helper fails a test instead of
// stalling it.
constexpr auto k_child_timeout = 15s;

long long to_ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

void report(const std::string& what, Clock::duration d) {
    std::cout << "[ measured ] " << what << ": " << to_ms(d) << " ms" << std::endl;
}

// The helper process, with its stdin and stdout on pipes; killed and reaped
// when the test ends, whatever happened.
class ChildProcess {
public:
    // Both pipes are close-on-exec so no helper inherits the parent's ends, while dup2 gives the
    // child's stdin and stdout copies without that flag. If either pipe fails, pid_ stays -1 and
    // started() reports false.
    explicit ChildProcess(const std::vector<std::string>& arguments) {
        int input[2];
        int output[2];
        if (pipe2(input, O_CLOEXEC) != 0) return;
        if (pipe2(output, O_CLOEXEC) != 0) {
            ::close(input[0]);
            ::close(input[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        // argv[0] is the helper's path, followed by the caller's arguments. argv points into the
        // strings in all, so they must stay alive until posix_spawn returns.
        std::vector<std::string> all{KESTREL_SLOT_HOLDER_PATH};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        // The child's pipe ends are already closed in this process. So output_ reaches end of file
        // once the helper exits, and closing input_ later gives the helper end of file on its
        // stdin.
        input_ = input[1];
        output_ = output[0];
    }

    // Killing before closing means a helper still running never outlives the test, and kill_now
    // reaps it so none is left as a zombie.
    ~ChildProcess() {
        kill_now();
        close_input();
        if (output_ >= 0) ::close(output_);
    }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }

    // Serves a complete line already buffered before reading more, so several lines that arrived
    // in one chunk come back one per call, without their newline.
    std::optional<std::string> read_line(Clock::duration timeout = k_child_timeout) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const auto left = deadline - Clock::now();
            if (left <= 0s) return std::nullopt;
            pollfd watch{output_, POLLIN, 0};
            // poll gets the remaining time plus a millisecond, so a fraction of one is not
            // truncated to a zero timeout. A timeout or interruption loops back to the deadline
            // check.
            if (poll(&watch, 1, static_cast<int>(to_ms(left)) + 1) <= 0) continue;
            char chunk[256];
            const ssize_t got = ::read(output_, chunk, sizeof chunk);
            // End of file or a read error ends the wait; any partial line stays in buffer_.
            if (got <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    // Reads "<word> <steady nanoseconds>" and returns the time.
    std::optional<Clock::time_point> read_time(const std::string& word) {
        const std::optional<std::string> line = read_line();
        if (!line || line->rfind(word + " ", 0) != 0) return std::nullopt;
        // The number after the word is taken as nanoseconds on this process's steady clock and
        // compared directly with Clock::now() readings and other helpers' times. std::stoll throws
        // if no number follows.
        return Clock::time_point(std::chrono::nanoseconds(std::stoll(line->substr(word.size() + 1))));
    }

    void send_line() {
        const char newline = '\n';
        // (void)! discards write's result without an unused-result warning, so a failed write goes
        // unreported.
        if (input_ >= 0) (void)!::write(input_, &newline, 1);
    }

    void close_input() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
    }

    // SIGKILL cannot be caught. The blocking waitpid reaps the helper, and clearing pid_ means a
    // later call never signals a reused pid.
    void kill_now() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    // The exit code, or -1 when it did not exit normally in time.
    int wait_exit(Clock::duration timeout = k_child_timeout) {
        const auto deadline = Clock::now() + timeout;
        // Checks every 5 ms without blocking. A waitpid error or the deadline ends the loop, and
        // the helper is then killed so it cannot outlive the test.
        while (pid_ > 0) {
            int status = 0;
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                // A helper ended by a signal counts as -1, as a timeout does.
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (done < 0 || Clock::now() > deadline) break;
            std::this_thread::sleep_for(5ms);
        }
        kill_now();
        return -1;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffer_;
};

std::string unique_name(const std::string& kind) {
    static std::atomic<int> counter{0};
    // The pid keeps names from parallel test processes apart, and the counter keeps names within
    // this process apart.
    return "kestrel_test_" + std::to_string(getpid()) + "_" + std::to_string(++counter) + "_" + kind;
}

// Every test gets a private table, so that nothing here touches the
// machine-wide one, and removes its names at the end.
class SharedSlotTableTest : public ::testing::Test {
protected:
    void SetUp() override { kestrel::support::use_shared_slot_table_names_for_testing(block_name_, mutex_name_); }

    // Empty names end the redirection, and the named block and mutex are then removed so no test
    // leaves them behind.
    void TearDown() override {
        kestrel::support::use_shared_slot_table_names_for_testing("", "");
        NamedSharedBlock::remove(block_name_);
        NamedProcessMutex::remove(mutex_name_);
    }

    // A view of the table of its own, as another process has it.
    std::unique_ptr<TSharedMemoryClass> open_observer() {
        // EXPECT rather than ASSERT, because a gtest ASSERT cannot be used in a function that
        // returns a value. A failed open is still reported and the table is returned.
        auto table = std::make_unique<TSharedMemoryClass>(block_name_, k_shared_slot_table_size, mutex_name_);
        EXPECT_TRUE(table->open(1000));
        return table;
    }

    SharedSlot read_slot(int slot) {
        auto table = open_observer();
        return read_shared_slot(table->view(), slot);
    }

    void write_slot(int slot, const SharedSlot& contents) {
        auto table = open_observer();
        ASSERT_TRUE(table->lock(1000));
        write_shared_slot(table->view(), slot, contents);
        table->unlock();
    }

    // Arguments for the helper's slot mode: names, slot, staleness limit and hold time. With -1
    // the abandoned-slot test has the helper keep the slot until its stdin is closed.
    std::vector<std::string> holder_arguments(int hold_ms) const {
        return {"slot", block_name_, mutex_name_, std::to_string(k_slot), std::to_string(k_staleness_ms),
                std::to_string(hold_ms)};
    }

    std::string block_name_ = unique_name("memory");
    std::string mutex_name_ = unique_name("mutex");
};

bool held_by_this_process(const SharedSlot& slot) {
    // A slot belongs to this process only when both owner words match its id.
    const auto owner = shared_slot_owner_id();
    return slot.owner_first == owner.first && slot.owner_second == owner.second;
}

// Three helpers start together and each holds the slot for 300 ms. Sorted by acquisition, each
// must acquire no earlier than the previous one reports releasing, and within the tolerance of it.
// That is far below the 3000 ms staleness limit, so a waiter is woken by the release, not by
// staleness.
TEST_F(SharedSlotTableTest, ProcessesStartingTogetherHoldTheSlotInTurn) {
    constexpr int k_processes = 3;
    constexpr int k_hold_ms = 300;
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (int i = 0; i < k_processes; ++i) {
        children.push_back(std::make_unique<ChildProcess>(holder_arguments(k_hold_ms)));
        ASSERT_TRUE(children.back()->started());
    }

    struct Tenure {
        Clock::time_point acquired;
        Clock::time_point releasing;
    };
    std::vector<Tenure> tenures;
    // Output is read child by child in creation order, while the pipes keep whatever the later
    // children print meanwhile.
    for (auto& child : children) {
        const auto acquired = child->read_time("acquired");
        const auto releasing = child->read_time("releasing");
        ASSERT_TRUE(acquired && releasing);
        ASSERT_EQ(child->wait_exit(), 0);
        tenures.push_back({*acquired, *releasing});
    }
    std::sort(tenures.begin(), tenures.end(),
              [](const Tenure& a, const Tenure& b) { return a.acquired < b.acquired; });
    for (std::size_t i = 1; i < tenures.size(); ++i) {
        const auto handover = tenures[i].acquired - tenures[i - 1].releasing;
        report("handover " + std::to_string(i), handover);
        EXPECT_GE(handover, 0ms) << "two processes held the slot at once";
        // Well below the staleness limit: the wait ended with the release.
        EXPECT_LT(handover, k_tolerance);
    }
    // After all have exited the slot is free, with its first owner word at 0, and this process
    // never took it.
    EXPECT_FALSE(held_by_this_process(read_slot(k_slot)));
    EXPECT_EQ(read_slot(k_slot).owner_first, 0u);
}

enum class HolderFate { keeps_running, killed };

void PrintTo(HolderFate fate, std::ostream* out) {
    *out << (fate == HolderFate::killed ? "holder killed" : "holder keeps running");
}

class AbandonedSlotTest : public SharedSlotTableTest, public ::testing::WithParamInterface<HolderFate> {};

TEST_P(AbandonedSlotTest, WaiterTakesTheSlotOnceItHasNotChangedForTheStalenessLimit) {
    // With a hold time of -1 the helper keeps the slot until its stdin closes, so the slot does
    // not change while this process waits.
    ChildProcess holder(holder_arguments(-1));
    ASSERT_TRUE(holder.started());
    ASSERT_TRUE(holder.read_time("acquired"));
    const SharedSlot held_by_child = read_slot(k_slot);
    ASSERT_NE(held_by_child.owner_first, 0u);
    // A killed holder never releases and a running one never refreshes the slot, so in both cases
    // the waiter sees unchanged contents.
    if (GetParam() == HolderFate::killed) holder.kill_now();

    const auto begin = Clock::now();
    ASSERT_TRUE(acquire_shared_slot(k_slot, k_staleness_ms, k_poll_pause_ms));
    const auto waited = Clock::now() - begin;
    report("waited for abandoned slot", waited);
    // Counting from the waiter's first look, the wait lasts at least the 3000 ms limit and under
    // 3400 ms.
    EXPECT_GE(waited, std::chrono::milliseconds(k_staleness_ms));
    EXPECT_LT(waited, std::chrono::milliseconds(k_staleness_ms) + k_tolerance);
    EXPECT_TRUE(held_by_this_process(read_slot(k_slot)));

    if (GetParam() == HolderFate::keeps_running) {
        // The former holder releases late: the slot is no longer its own, so
        // its release must leave the new holder in place.
        holder.close_input();
        // The helper prints releasing, then released. Its release must not clear a slot that now
        // carries this process's id.
        ASSERT_TRUE(holder.read_time("releasing"));
        ASSERT_EQ(holder.read_line(), "released");
        ASSERT_EQ(holder.wait_exit(), 0);
        EXPECT_TRUE(held_by_this_process(read_slot(k_slot)));
    }
}

INSTANTIATE_TEST_SUITE_P(HolderFates, AbandonedSlotTest,
                         ::testing::Values(HolderFate::keeps_running, HolderFate::killed),
                         [](const auto& info) {
                             return info.param == HolderFate::killed ? std::string("HolderKilled")
                                                                     : std::string("HolderKeepsRunning");
                         });

TEST_F(SharedSlotTableTest, StalenessCountsFromTheLastChangeTheWaiterSaw) {
    constexpr std::uint32_t k_limit_ms = 1500;
    constexpr auto k_change_after = 700ms;
    // A foreign owner with taken_at_us 5 sits in the slot from the start, so the waiter begins
    // counting toward the 1500 ms limit at once.
    write_slot(k_slot, SharedSlot{0x1111, 0x2222, 5});

    std::atomic<Clock::rep> changed_at{0};
    // After 700 ms a second owner replaces the first through its own table object. The waiter must
    // restart its count at that change, taking about 2200 ms in all rather than 1500.
    std::thread other_holder([&] {
        std::this_thread::sleep_for(k_change_after);
        TSharedMemoryClass table(block_name_, k_shared_slot_table_size, mutex_name_);
        // On failure changed_at stays 0, which the ASSERT_NE below turns into a test failure.
        if (!table.open(1000) || !table.lock(1000)) return;
        // Taken before the write becomes visible, so no waiter can see the
        // change earlier than this.
        changed_at = Clock::now().time_since_epoch().count();
        write_shared_slot(table.view(), k_slot, SharedSlot{0x3333, 0x4444, 6});
        table.unlock();
    });

    const auto begin = Clock::now();
    const bool held = acquire_shared_slot(k_slot, k_limit_ms, k_poll_pause_ms);
    const auto end = Clock::now();
    // Joined before any ASSERT can return, since destroying a joinable std::thread calls
    // std::terminate.
    other_holder.join();
    ASSERT_TRUE(held);
    ASSERT_NE(changed_at.load(), 0);
    const auto since_change = end - Clock::time_point(Clock::duration(changed_at.load()));
    report("waited in all", end - begin);
    report("waited after the change", since_change);
    EXPECT_GE(since_change, std::chrono::milliseconds(k_limit_ms));
    EXPECT_LT(since_change, std::chrono::milliseconds(k_limit_ms) + k_tolerance);
}

// Acquire is not re-entrant. The process already holding the slot waits out the full limit like
// any waiter, then takes the slot again with a later taken_at_us.
TEST_F(SharedSlotTableTest, HolderTakesItsOwnSlotAgainOnlyAfterTheStalenessLimit) {
    constexpr std::uint32_t k_limit_ms = 1000;
    auto begin = Clock::now();
    ASSERT_TRUE(acquire_shared_slot(k_slot, k_limit_ms, k_poll_pause_ms));
    EXPECT_LT(Clock::now() - begin, k_tolerance) << "a free slot is taken at once";
    const SharedSlot first = read_slot(k_slot);

    begin = Clock::now();
    ASSERT_TRUE(acquire_shared_slot(k_slot, k_limit_ms, k_poll_pause_ms));
    const auto waited = Clock::now() - begin;
    report("second acquire by the holder", waited);
    EXPECT_GE(waited, std::chrono::milliseconds(k_limit_ms));
    EXPECT_LT(waited, std::chrono::milliseconds(k_limit_ms) + k_tolerance);
    const SharedSlot second = read_slot(k_slot);
    EXPECT_TRUE(held_by_this_process(second));
    EXPECT_GT(second.taken_at_us, first.taken_at_us);
}

TEST_F(SharedSlotTableTest, ReleaseFreesOnlyASlotThatCarriesThisProcesssOwnerId) {
    // Opens the table in this process; release alone never does.
    ASSERT_TRUE(acquire_shared_slot(2, k_staleness_ms, k_poll_pause_ms));
    const auto own = shared_slot_owner_id();
    // Yields a word different from w: 5 becomes 6 and 0x7FFFFFFE becomes 1.
    const auto other_word = [](std::uint32_t w) { return w == 0x7FFFFFFE ? 1u : w + 1; };
    struct Case {
        const char* name;
        SharedSlot before;
        bool freed;
    };
    const Case cases[] = {
        {"own id", {own.first, own.second, 77}, true},
        {"first word differs", {other_word(own.first), own.second, 77}, false},
        {"second word differs", {own.first, other_word(own.second), 77}, false},
        {"another process", {other_word(own.first), other_word(own.second), 77}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_slot(k_slot, c.before);
        release_shared_slot(k_slot);
        // Freeing zeroes both owner words but keeps taken_at_us. A slot that is not freed must be
        // left exactly as written.
        const SharedSlot expected = c.freed ? SharedSlot{0, 0, c.before.taken_at_us} : c.before;
        EXPECT_EQ(read_slot(k_slot), expected);
    }
}

TEST_F(SharedSlotTableTest, SlotsOutsideTheTableAreRefusedByBothOperations) {
    ASSERT_TRUE(acquire_shared_slot(2, k_staleness_ms, k_poll_pause_ms));
    // Slot 62 would start at byte 992 of the 1000-byte block: give those bytes
    // this process's id, which an unchecked acquire would wait on and an
    // unchecked release would clear.
    const auto own = shared_slot_owner_id();
    {
        auto table = open_observer();
        ASSERT_TRUE(table->lock(1000));
        // Slots are 16 bytes, so slot 62 would begin at 62 × 16 = 992. Its eight id bytes fit
        // inside the block although the whole slot does not.
        std::memcpy(table->view() + 992, &own.first, 4);
        std::memcpy(table->view() + 996, &own.second, 4);
        table->unlock();
    }
    std::array<std::byte, k_shared_slot_table_size> before{};
    // A snapshot of the whole block; every refused call must leave all of its bytes as they are.
    std::memcpy(before.data(), open_observer()->view(), before.size());

    // Negative and extreme indexes check that no overflow in the offset arithmetic brings a slot
    // back inside the block.
    for (const int slot : {62, 63, 1000, -1, INT_MAX, INT_MIN}) {
        SCOPED_TRACE("slot " + std::to_string(slot));
        const auto begin = Clock::now();
        EXPECT_FALSE(acquire_shared_slot(slot, k_staleness_ms, k_poll_pause_ms));
        // A refused slot fails at once instead of waiting for the staleness limit.
        EXPECT_LT(Clock::now() - begin, k_tolerance);
        release_shared_slot(slot);
        std::array<std::byte, k_shared_slot_table_size> after{};
        std::memcpy(after.data(), open_observer()->view(), after.size());
        EXPECT_TRUE(before == after);
    }
    // The last slot in the table is still usable.
    EXPECT_TRUE(acquire_shared_slot(61, k_staleness_ms, k_poll_pause_ms));
    // Slot 61 starts at 61 × 16 = 976 and ends at byte 992, inside the block.
    EXPECT_TRUE(held_by_this_process(read_slot(61)));
}

TEST_F(SharedSlotTableTest, AcquireGivesUpWhenTheTableMutexStaysHeld) {
    // In mutex mode the helper prints locked once it holds the table mutex, and holds it while its
    // stdin stays open.
    ChildProcess holder({"mutex", block_name_, mutex_name_});
    ASSERT_TRUE(holder.started());
    ASSERT_EQ(holder.read_line(), "locked");
    const auto begin = Clock::now();
    // Acquire's own lock wait ends after about one second, well before the staleness limit, and it
    // returns false.
    EXPECT_FALSE(acquire_shared_slot(k_slot, k_staleness_ms, k_poll_pause_ms));
    const auto waited = Clock::now() - begin;
    report("gave up after", waited);
    // The timed lock counts on the real-time clock, which may be slewed a little.
    EXPECT_GE(waited, 950ms);
    EXPECT_LT(waited, 1000ms + k_tolerance);
}

enum class MutexHolderEnd { exits_before_others_lock, killed_while_another_waits };

void PrintTo(MutexHolderEnd end, std::ostream* out) {
    *out << (end == MutexHolderEnd::exits_before_others_lock ? "exits before others lock"
                                                             : "killed while another waits");
}

class DeadMutexHolderTest : public SharedSlotTableTest, public ::testing::WithParamInterface<MutexHolderEnd> {};

// The helper holding the mutex either exits with code 0 after its stdin is closed, before this
// process tries to lock, or is killed 300 ms into this process's lock wait. Either way the lock
// must succeed within the tolerance of the holder's end, and the mutex must then keep working.
TEST_P(DeadMutexHolderTest, DoesNotBlockOtherProcesses) {
    ChildProcess holder({"mutex", block_name_, mutex_name_});
    ASSERT_TRUE(holder.started());
    ASSERT_EQ(holder.read_line(), "locked");
    TSharedMemoryClass table(block_name_, k_shared_slot_table_size, mutex_name_);
    ASSERT_FALSE(table.lock(50)) << "the helper should be holding the mutex";

    std::thread killer;
    std::atomic<Clock::rep> killed_at{0};
    if (GetParam() == MutexHolderEnd::exits_before_others_lock) {
        holder.close_input();
        ASSERT_EQ(holder.wait_exit(), 0);
    } else {
        killer = std::thread([&] {
            std::this_thread::sleep_for(300ms);
            // Recorded before the kill, so the measured interval cannot start after the holder's
            // death.
            killed_at = Clock::now().time_since_epoch().count();
            holder.kill_now();
        });
    }

    const auto begin = Clock::now();
    const bool locked = table.lock(3000);
    const auto obtained = Clock::now();
    // Joined before ASSERT_TRUE can return, because destroying a joinable thread terminates the
    // program.
    if (killer.joinable()) killer.join();
    ASSERT_TRUE(locked);
    // Measured from the holder's death when it died during the wait.
    const auto since = killed_at.load() != 0 ? Clock::time_point(Clock::duration(killed_at.load())) : begin;
    report("obtained the abandoned mutex after", obtained - since);
    EXPECT_GE(obtained, since);
    EXPECT_LT(obtained - since, k_tolerance);
    table.unlock();
    // Taken over properly: it keeps working for later lockers.
    ASSERT_TRUE(table.lock(100));
    table.unlock();
    const auto acquire_begin = Clock::now();
    EXPECT_TRUE(acquire_shared_slot(k_slot, k_staleness_ms, k_poll_pause_ms));
    EXPECT_LT(Clock::now() - acquire_begin, k_tolerance);
}

INSTANTIATE_TEST_SUITE_P(HolderEnds, DeadMutexHolderTest,
                         ::testing::Values(MutexHolderEnd::exits_before_others_lock,
                                           MutexHolderEnd::killed_while_another_waits),
                         [](const auto& info) {
                             return info.param == MutexHolderEnd::exits_before_others_lock
                                        ? std::string("ExitsBeforeOthersLock")
                                        : std::string("KilledWhileAnotherWaits");
                         });

// Four count helpers each add 1 to the 32-bit counter at the start of the block 300 times. A total
// of 1200 shows that no increment was lost, even though all four created or opened the mutex at
// the same moment.
TEST_F(SharedSlotTableTest, ProcessesCreatingTheMutexTogetherExcludeEachOther) {
    constexpr int k_processes = 4;
    constexpr int k_iterations = 300;
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (int i = 0; i < k_processes; ++i) {
        children.push_back(std::make_unique<ChildProcess>(
            std::vector<std::string>{"count", block_name_, mutex_name_, std::to_string(k_iterations)}));
        ASSERT_TRUE(children.back()->started());
    }
    // All of them create or open the block and the mutex at the same moment.
    for (auto& child : children) child->send_line();
    for (auto& child : children) EXPECT_EQ(child->wait_exit(), 0);

    auto table = open_observer();
    std::uint32_t count = 0;
    std::memcpy(&count, table->view(), sizeof count);
    EXPECT_EQ(count, static_cast<std::uint32_t>(k_processes * k_iterations));
}

}  // namespace
