// SPDX-License-Identifier: MIT
// The behaviour both storages share, run against an SQLite file and against
// a real PostgreSQL server, plus what only one of them can show.

#include <gtest/gtest.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "common/temp_dir.h"
#include "pg_test_server.h"
#include "postgres_session.h"
#include "process_facts.h"
#include "run_log.h"
#include "schema.h"
#include "sqlite_session.h"

namespace kestrel::runlog {
namespace {

using testing::PgTestServer;
using testing::TempDir;

// One server for the whole program, started before the first test.
[[maybe_unused]] ::testing::Environment* const pg_server = ::testing::AddGlobalTestEnvironment(new PgTestServer);

enum class Storage { sqlite, postgres };

RunStart a_start(const std::string& port = "10.77.0.5", const std::string& image = "board-a v1") {
    RunStart start;
    start.programmer = {port, "KX-" + port, "addr-" + port};
    start.image = {"/images/" + image + ".kxi", image, 0xC0FFEE12};
    start.image_number = 3;
    start.job = "order 4711, operator Ann";
    return start;
}

PoolDefinition a_pool(const std::string& name, std::uint64_t first, std::uint64_t last, std::uint64_t step = 1) {
    PoolDefinition pool;
    pool.name = name;
    pool.first = first;
    pool.last = last;
    pool.step = step;
    pool.encoding = SerialEncoding::decimal_text;
    pool.prefix = "SN";
    pool.width = 8;
    pool.target_address = 0x1000;
    return pool;
}

RunEnd an_end(Result result) {
    RunEnd end;
    end.result = result;
    return end;
}

// Reads what a child process reports through a pipe: its ready signal.
std::string read_all(int fd) {
    std::string text;
    char buffer[256];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
    return text;
}

class RunLogStorageTest : public ::testing::TestWithParam<Storage> {
protected:
    void SetUp() override {
        if (GetParam() == Storage::sqlite) {
            location_ = temp_.file("runs.sqlite");
        } else {
            ASSERT_NE(PgTestServer::instance(), nullptr);
            location_ = PgTestServer::instance()->fresh_database();
        }
    }

    std::unique_ptr<RunLog> open(const std::string& station = "station-1") {
        return open_run_log(location_, this_process(station));
    }

    std::unique_ptr<SqlSession> raw_session() {
        if (GetParam() == Storage::sqlite) return open_sqlite_session(location_);
        return std::make_unique<PostgresSession>(location_);
    }

    // A writer in a process of its own that begins a run (and allocates from
    // `pool` when given), reports "run-id serial-value", then waits to be killed.
    pid_t start_writer(const std::string& pool, std::string& report) {
        int ready[2];
        if (pipe(ready) != 0) return -1;
        const pid_t child = fork();
        if (child == 0) {
            close(ready[0]);
            try {
                auto log = open("doomed");
                const std::int64_t id = log->begin_run(a_start("10.77.0.9"));
                const std::uint64_t value = pool.empty() ? 0 : log->allocate_serial(id, pool).value;
                const std::string line = std::to_string(id) + " " + std::to_string(value);
                if (write(ready[1], line.data(), line.size()) < 0) _exit(2);
                close(ready[1]);
                pause();
            } catch (...) {
            }
            _exit(1);
        }
        close(ready[1]);
        report = read_all(ready[0]);
        close(ready[0]);
        return child;
    }

    TempDir temp_;
    std::string location_;
};

TEST_P(RunLogStorageTest, RoundTripKeepsEveryField) {
    auto log = open();
    log->create_pool(a_pool("boards", 100, 199));
    const UtcMilliseconds before = now_utc_ms();
    const std::int64_t id = log->begin_run(a_start());

    const auto started = log->run(id);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->result, Result::started);
    EXPECT_FALSE(started->ended_utc_ms);

    const AllocatedSerial serial = log->allocate_serial(id, "boards");
    EXPECT_EQ(serial.text, "SN00000100");
    log->mark_serial_written(id);
    RunEnd end;
    end.result = Result::fail;
    end.errors = {{-1072, "verify failed at 0x00001000"}, {-7, "a \"quoted\", text; with ünïcode"}};
    end.last_error_code = -7;
    end.last_error_address = 0xFFFF0000;
    end.metrics_json = R"({"program_ms":1234})";
    log->finish_run(id, end);

    const auto run = log->run(id);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->id, id);
    EXPECT_EQ(run->station, "station-1");
    EXPECT_EQ(run->programmer.port, "10.77.0.5");
    EXPECT_EQ(run->programmer.name, "KX-10.77.0.5");
    EXPECT_EQ(run->programmer.address, "addr-10.77.0.5");
    EXPECT_EQ(run->image.file_name, "/images/board-a v1.kxi");
    EXPECT_EQ(run->image.description, "board-a v1");
    EXPECT_EQ(run->image.pseudo_crc, 0xC0FFEE12u);
    EXPECT_EQ(run->image_number, 3);
    EXPECT_EQ(run->job, "order 4711, operator Ann");
    ASSERT_TRUE(run->serial);
    EXPECT_EQ(run->serial->pool, "boards");
    EXPECT_EQ(run->serial->value, 100u);
    EXPECT_EQ(run->serial->text, "SN00000100");
    EXPECT_EQ(run->serial->bytes, std::vector<std::uint8_t>(serial.text.begin(), serial.text.end()));
    EXPECT_EQ(run->serial->target_address, 0x1000u);
    EXPECT_TRUE(run->serial_written);
    EXPECT_GE(run->started_utc_ms, before);
    ASSERT_TRUE(run->ended_utc_ms);
    EXPECT_GE(*run->ended_utc_ms, run->started_utc_ms);
    EXPECT_EQ(run->result, Result::fail);
    ASSERT_EQ(run->errors.size(), 2u);
    EXPECT_EQ(run->errors[1].code, -7);
    EXPECT_EQ(run->errors[1].text, "a \"quoted\", text; with ünïcode");
    EXPECT_EQ(run->last_error_code, -7);
    EXPECT_EQ(run->last_error_address, 0xFFFF0000u);
    EXPECT_EQ(run->metrics_json, R"({"program_ms":1234})");
    EXPECT_EQ(run->interrupted_by, "");

    // A finished run stays as it was finished.
    log->finish_run(id, an_end(Result::pass));
    EXPECT_EQ(log->run(id)->result, Result::fail);
}

TEST_P(RunLogStorageTest, TextsThatAreNotUtf8AreStoredAlikeInBothStorages) {
    auto log = open();
    RunStart start = a_start();
    start.image.description = std::string("caf\xE9 \xED\xA0\x80 ok \xF0\x9F\x94\xA7", 16) + std::string(1, '\0') + "end";
    const std::int64_t id = log->begin_run(start);
    EXPECT_EQ(log->run(id)->image.description, "caf\uFFFD \uFFFD\uFFFD\uFFFD ok \U0001F527\uFFFDend");
}

TEST_P(RunLogStorageTest, FiltersSelectRuns) {
    auto log = open();
    log->create_pool(a_pool("f", 1, 10));
    const std::int64_t a = log->begin_run(a_start("USB1", "alpha"));
    const std::int64_t b = log->begin_run(a_start("10.77.0.7", "beta"));
    const std::int64_t c = log->begin_run(a_start("10.77.0.7", "alpha"));
    log->allocate_serial(b, "f");
    log->finish_run(a, an_end(Result::pass));
    log->finish_run(b, an_end(Result::timeout));
    auto other_station = open("station-2");
    const std::int64_t d = other_station->begin_run(a_start("USB1", "gamma"));

    const auto ids = [&](const RunFilter& filter) {
        std::vector<std::int64_t> found;
        for (const RunRecord& run : log->runs(filter)) found.push_back(run.id);
        return found;
    };
    using Ids = std::vector<std::int64_t>;
    EXPECT_EQ(ids({}), (Ids{a, b, c, d}));
    RunFilter filter;
    filter.port = "USB1";
    EXPECT_EQ(ids(filter), (Ids{a, d}));
    filter.port = "KX-10.77.0.7";  // the programmer's name
    EXPECT_EQ(ids(filter), (Ids{b, c}));
    filter.port = "addr-USB1";  // its address
    EXPECT_EQ(ids(filter), (Ids{a, d}));
    filter = {};
    filter.result = Result::started;
    EXPECT_EQ(ids(filter), (Ids{c, d}));
    filter = {};
    filter.serial = "SN00000001";
    EXPECT_EQ(ids(filter), (Ids{b}));
    filter = {};
    filter.image = "alpha";
    EXPECT_EQ(ids(filter), (Ids{a, c}));
    filter.image = "/images/gamma.kxi";
    EXPECT_EQ(ids(filter), (Ids{d}));
    filter = {};
    filter.station = "station-2";
    EXPECT_EQ(ids(filter), (Ids{d}));
    filter = {};
    filter.newest_first = true;
    filter.limit = 2;
    filter.offset = 1;
    EXPECT_EQ(ids(filter), (Ids{c, b}));
    filter = {};
    filter.offset = 3;
    EXPECT_EQ(ids(filter), (Ids{d}));

    const UtcMilliseconds started_c = log->run(c)->started_utc_ms;
    filter = {};
    filter.since = started_c;
    for (std::int64_t id : ids(filter)) EXPECT_GE(log->run(id)->started_utc_ms, started_c);
    filter = {};
    filter.until = started_c + 1;
    for (std::int64_t id : ids(filter)) EXPECT_LE(log->run(id)->started_utc_ms, started_c);
    filter.since = started_c + 1;
    EXPECT_TRUE(ids(filter).empty());
}

TEST_P(RunLogStorageTest, PoolsCountWhatTheyHandOut) {
    auto log = open();
    log->create_pool(a_pool("odd", 1, 7, 2));  // 1, 3, 5, 7
    EXPECT_THROW(log->create_pool(a_pool("odd", 1, 3)), RunLogError);
    PoolDefinition too_wide = a_pool("narrow", 0, 1000);
    too_wide.width = 3;
    EXPECT_THROW(log->create_pool(too_wide), RunLogError);
    EXPECT_FALSE(log->pool("narrow"));

    std::vector<std::uint64_t> values;
    for (int i = 0; i < 4; ++i) values.push_back(log->allocate_serial(log->begin_run(a_start()), "odd").value);
    EXPECT_EQ(values, (std::vector<std::uint64_t>{1, 3, 5, 7}));
    const std::int64_t late = log->begin_run(a_start());
    EXPECT_THROW(log->allocate_serial(late, "odd"), PoolExhausted);
    EXPECT_FALSE(log->run(late)->serial);

    const auto state = log->pool("odd");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->allocated, 4u);
    EXPECT_FALSE(state->next_value);
    EXPECT_EQ(state->definition.step, 2u);
    EXPECT_GT(state->created_utc_ms, 0);
    log->create_pool(a_pool("another", 5, 6));
    const auto all = log->pools();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].definition.name, "another");
    EXPECT_EQ(all[0].next_value, 5u);
}

TEST_P(RunLogStorageTest, MisuseIsRefusedWithoutTakingANumber) {
    auto log = open();
    log->create_pool(a_pool("p", 1, 100));
    const std::int64_t id = log->begin_run(a_start());
    EXPECT_THROW(log->allocate_serial(id, "no-such-pool"), NotFound);
    EXPECT_THROW(log->allocate_serial(id + 1000, "p"), NotFound);
    EXPECT_THROW(log->finish_run(id + 1000, an_end(Result::pass)), NotFound);
    EXPECT_THROW(log->mark_serial_written(id + 1000), NotFound);
    EXPECT_THROW(log->mark_serial_written(id), RunLogError);  // it has no number yet
    EXPECT_THROW(log->finish_run(id, an_end(Result::started)), RunLogError);
    log->allocate_serial(id, "p");
    EXPECT_THROW(log->allocate_serial(id, "p"), RunLogError);  // one number a run
    log->finish_run(id, an_end(Result::pass));
    EXPECT_THROW(log->allocate_serial(log->begin_run(a_start()), "nope"), NotFound);
    EXPECT_THROW(log->allocate_serial(id, "p"), RunLogError);  // it has ended
    EXPECT_EQ(log->pool("p")->allocated, 1u);
    EXPECT_FALSE(log->run(id + 1000));
}

TEST_P(RunLogStorageTest, MigrationsRunOnceEachAndWhollyOrNotAtAll) {
    {
        auto log = open();  // version 1, with a run in it
        log->begin_run(a_start());
    }
    auto session = raw_session();
    std::vector<Migration> migrations = run_log_migrations();
    migrations.push_back({2, {"CREATE TABLE extra (x {int})", "INSERT INTO extra (x) VALUES (42)"}});
    EXPECT_EQ(migrate(*session, migrations), 2);
    EXPECT_EQ(migrate(*session, migrations), 2);  // nothing runs twice
    EXPECT_EQ(session->query("SELECT COUNT(*) FROM extra").at(0).integer(0), 1);

    migrations.push_back({3, {"CREATE TABLE half (x {int})", "THIS IS NOT SQL"}});
    EXPECT_THROW(migrate(*session, migrations), RunLogError);
    EXPECT_EQ(session->query("SELECT MAX(version) FROM schema_version").at(0).integer(0), 2);
    EXPECT_THROW(session->query("SELECT COUNT(*) FROM half"), RunLogError);
    EXPECT_EQ(session->query("SELECT COUNT(*) FROM runs").at(0).integer(0), 1);
}

TEST_P(RunLogStorageTest, LogOfANewerVersionIsRefusedAndLeftAsItIs) {
    open()->begin_run(a_start());
    raw_session()->query("UPDATE schema_version SET version = 99");
    try {
        open();
        FAIL() << "a newer log was opened";
    } catch (const RunLogError& error) {
        EXPECT_NE(std::string(error.what()).find("schema version 99"), std::string::npos) << error.what();
    }
    auto session = raw_session();
    EXPECT_EQ(session->query("SELECT MAX(version) FROM schema_version").at(0).integer(0), 99);
    EXPECT_EQ(session->query("SELECT COUNT(*) FROM runs WHERE result = 'STARTED'").at(0).integer(0), 1);
}

TEST_P(RunLogStorageTest, KilledWritersRunsAreInterruptedByTheNextOpener) {
    open()->create_pool(a_pool("p", 1, 100));
    std::string report;
    const pid_t child = start_writer("p", report);
    ASSERT_GT(child, 0);
    std::int64_t run_id = 0;
    std::uint64_t value = 0;
    ASSERT_EQ(std::sscanf(report.c_str(), "%ld %lu", &run_id, &value), 2) << report;
    kill(child, SIGKILL);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);

    auto log = open("opener");
    const auto run = log->run(run_id);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->result, Result::interrupted);
    const WriterIdentity us = this_process("opener");
    EXPECT_EQ(run->interrupted_by, "opener " + us.host + " " + std::to_string(us.pid));
    EXPECT_EQ(run->station, "doomed");
    // Its number reached no one's knowledge of being free again.
    EXPECT_EQ(log->allocate_serial(log->begin_run(a_start()), "p").value, value + 1);
}

TEST_P(RunLogStorageTest, LiveWritersRunsAreLeftAlone) {
    auto first = open("first");
    const std::int64_t running = first->begin_run(a_start());
    auto second = open("second");
    EXPECT_EQ(second->run(running)->result, Result::started);
    first->finish_run(running, an_end(Result::pass));
    EXPECT_EQ(second->run(running)->result, Result::pass);

    // A log closed with a run unfinished leaves it to the next opener.
    const std::int64_t abandoned = second->begin_run(a_start());
    second.reset();
    EXPECT_EQ(first->run(abandoned)->result, Result::started);
    auto third = open("third");
    EXPECT_EQ(third->run(abandoned)->result, Result::interrupted);
}

TEST_P(RunLogStorageTest, ConcurrentWritersNeverShareANumber) {
    constexpr int writers = 8, each = 100;
    open()->create_pool(a_pool("gang", 5000, 5000 + writers * each * 3 - 1, 3));
    std::vector<std::vector<std::uint64_t>> values(writers);
    std::vector<std::string> failures(writers);
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            try {
                auto log = open("worker-" + std::to_string(w));
                for (int i = 0; i < each; ++i)
                    values[w].push_back(log->allocate_serial(log->begin_run(a_start()), "gang").value);
            } catch (const std::exception& error) {
                failures[w] = error.what();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::set<std::uint64_t> distinct;
    for (int w = 0; w < writers; ++w) {
        EXPECT_EQ(failures[w], "");
        distinct.insert(values[w].begin(), values[w].end());
    }
    ASSERT_EQ(distinct.size(), static_cast<std::size_t>(writers * each));
    EXPECT_EQ(*distinct.begin(), 5000u);
    EXPECT_EQ(*distinct.rbegin(), 5000u + (writers * each - 1) * 3u);

    auto log = open();
    EXPECT_THROW(log->allocate_serial(log->begin_run(a_start()), "gang"), PoolExhausted);
    RunFilter with_serial;
    std::set<std::string> texts;
    for (const RunRecord& run : log->runs(with_serial))
        if (run.serial) texts.insert(run.serial->text);
    EXPECT_EQ(texts.size(), static_cast<std::size_t>(writers * each));
}

// Writers in processes of their own wait on the storage's own locks (threads
// of one process also queue inside it).
TEST_P(RunLogStorageTest, ConcurrentProcessesNeverShareANumber) {
    constexpr int processes = 4, each = 50;
    open()->create_pool(a_pool("stations", 1, processes * each));
    std::vector<pid_t> children;
    std::vector<int> pipes;
    for (int p = 0; p < processes; ++p) {
        int values[2];
        ASSERT_EQ(pipe(values), 0);
        const pid_t child = fork();
        if (child == 0) {
            close(values[0]);
            try {
                auto log = open("station-" + std::to_string(p));
                for (int i = 0; i < each; ++i) {
                    const std::string line =
                        std::to_string(log->allocate_serial(log->begin_run(a_start()), "stations").value) + "\n";
                    if (write(values[1], line.data(), line.size()) < 0) _exit(2);
                }
            } catch (const std::exception& error) {
                const std::string line = std::string("error ") + error.what() + "\n";
                if (write(values[1], line.data(), line.size()) < 0) _exit(2);
            }
            _exit(0);
        }
        close(values[1]);
        children.push_back(child);
        pipes.push_back(values[0]);
    }
    std::multiset<std::string> values;
    for (int fd : pipes) {
        std::istringstream lines(read_all(fd));
        close(fd);
        for (std::string line; std::getline(lines, line);) values.insert(line);
    }
    for (pid_t child : children) waitpid(child, nullptr, 0);
    ASSERT_EQ(values.size(), static_cast<std::size_t>(processes * each));
    for (const std::string& value : values) {
        EXPECT_EQ(values.count(value), 1u) << value;
        EXPECT_GE(std::atoi(value.c_str()), 1) << value;
    }
}

INSTANTIATE_TEST_SUITE_P(Storages, RunLogStorageTest, ::testing::Values(Storage::sqlite, Storage::postgres),
                         [](const auto& info) { return info.param == Storage::sqlite ? "SQLite" : "PostgreSQL"; });

// What a child process gets back from `work`: "" or the error's text.
// `prepare` readies the child first and returns what stops it, if anything.
template <typename Prepare, typename Work>
std::string in_child(Prepare prepare, Work work) {
    int answer[2];
    if (pipe(answer) != 0) return "no pipe";
    const pid_t child = fork();
    if (child == 0) {
        close(answer[0]);
        std::string message;
        try {
            message = prepare();
            if (message.empty()) work();
        } catch (const std::exception& error) {
            message = error.what();
        }
        if (write(answer[1], message.data(), message.size()) < 0) _exit(2);
        _exit(0);
    }
    close(answer[1]);
    const std::string message = read_all(answer[0]);
    close(answer[0]);
    waitpid(child, nullptr, 0);
    return message;
}

template <typename Work>
std::string as_unprivileged(Work work) {
    return in_child(
        [] {
            if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return "cannot drop privileges";
            return "";
        },
        work);
}

TEST(SqliteRunLogTest, ReadOnlyFileIsAClearError) {
    TempDir temp;
    const std::string path = temp.file("runs.sqlite");
    open_run_log(path, this_process())->begin_run(a_start());
    chmod(temp.path().c_str(), 0755);
    chmod(path.c_str(), 0444);
    const std::string message = as_unprivileged([&] { open_run_log(path, this_process())->begin_run(a_start()); });
    EXPECT_NE(message.find("cannot write the run log " + path + ": "), std::string::npos) << message;
    EXPECT_NE(message.find("readonly"), std::string::npos) << message;
}

TEST(SqliteRunLogTest, ReadOnlyFolderIsAClearError) {
    TempDir temp;
    const std::string path = temp.file("runs.sqlite");
    chmod(temp.path().c_str(), 0555);
    const std::string message = as_unprivileged([&] { open_run_log(path, this_process()); });
    EXPECT_NE(message.find("cannot open the run log " + path + ": "), std::string::npos) << message;
    EXPECT_NE(message.find("Permission denied"), std::string::npos) << message;
}

// A mistyped folder must not become a new log somewhere unexpected; only the
// tools' default location has its folder made.
TEST(SqliteRunLogTest, OnlyTheDefaultLocationsFolderIsMade) {
    TempDir temp;
    const std::string named = temp.path() + "/typo/runs.sqlite";
    std::string message;
    try {
        open_run_log(named, this_process());
    } catch (const RunLogError& error) {
        message = error.what();
    }
    EXPECT_NE(message.find("cannot open the run log " + named + ": "), std::string::npos) << message;
    EXPECT_NE(message.find("No such file or directory"), std::string::npos) << message;
    EXPECT_FALSE(std::filesystem::exists(temp.path() + "/typo"));

    const std::string data_home = temp.path() + "/data";
    const char* saved = std::getenv("XDG_DATA_HOME");
    const std::string previous = saved ? saved : "";
    setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    const std::string location = default_log_location();
    EXPECT_NO_THROW(open_run_log(location, this_process())->begin_run(a_start()));
    if (saved) {
        setenv("XDG_DATA_HOME", previous.c_str(), 1);
    } else {
        unsetenv("XDG_DATA_HOME");
    }
    EXPECT_EQ(location, data_home + "/kestrel/runs.sqlite");
    EXPECT_TRUE(std::filesystem::exists(location));
}

TEST(SqliteRunLogTest, OnlyWritersKnownToBeGoneAreJudgedGone) {
    const ProcessFacts us = this_process_facts();
    const std::string host = this_process().host;
    pid_t reaped = fork();
    if (reaped == 0) _exit(0);
    waitpid(reaped, nullptr, 0);
    struct Writer {
        std::string what, host, boot_id, pid_namespace;
        std::int64_t pid, start;
        bool gone;
    };
    const std::vector<Writer> writers{
        {"this very process", host, us.boot_id, us.pid_namespace, us.pid, us.start, false},
        {"a process that has ended", host, us.boot_id, us.pid_namespace, reaped, us.start, true},
        {"our pid, but a later process", host, us.boot_id, us.pid_namespace, us.pid, us.start - 1, true},
        {"a writer from before a reboot", host, "another-boot", us.pid_namespace, us.pid, us.start, true},
        {"another pid namespace", host, us.boot_id, "pid:[1]", reaped, us.start, false},
        {"another host", "elsewhere", "another-boot", "pid:[1]", reaped, us.start, false},
    };
    TempDir temp;
    const std::string path = temp.file("runs.sqlite");
    open_run_log(path, this_process());
    std::vector<std::int64_t> runs;
    {
        auto session = open_sqlite_session(path);
        for (const Writer& writer : writers) {
            const std::int64_t id = session->query(
                "INSERT INTO writers (station, host, pid, boot_id, pid_namespace, process_start, opened_utc_ms)"
                " VALUES ('s', $1, $2, $3, $4, $5, 0) RETURNING id",
                {writer.host, writer.pid, writer.boot_id, writer.pid_namespace, writer.start}).at(0).integer(0);
            runs.push_back(session->query(
                "INSERT INTO runs (writer_id, station, writer_host, writer_pid, port, programmer_name,"
                " programmer_address, image_file, image_description, image_crc, image_number, job, started_utc_ms,"
                " result) VALUES ($1, 's', 'h', 0, '', '', '', '', '', 0, 0, '', 0, 'STARTED') RETURNING id",
                {id}).at(0).integer(0));
        }
    }
    auto log = open_run_log(path, this_process());
    for (std::size_t i = 0; i < writers.size(); ++i)
        EXPECT_EQ(log->run(runs[i])->result, writers[i].gone ? Result::interrupted : Result::started) << writers[i].what;
}

TEST(SqliteRunLogTest, FullDiskIsAClearErrorAndNoRunBegins) {
    if (geteuid() != 0) GTEST_SKIP() << "a small file system of its own needs root";
    TempDir temp;
    const std::string path = temp.file("small/runs.sqlite");
    std::filesystem::create_directories(temp.file("small"));
    const std::string message = in_child(
        [&]() -> std::string {
            // A mount namespace of the child's own: the small file system goes with it.
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("kestrel-full", temp.file("small").c_str(), "tmpfs", 0, "size=512k") != 0)
                return "no small file system";
            return "";
        },
        [&] {
            auto log = open_run_log(path, this_process());
            log->begin_run(a_start());
            // Fill what is left, then ask for more runs than fit in a page or two.
            FILE* filler = std::fopen(temp.file("small/filler").c_str(), "w");
            std::vector<char> block(4096, 'x');
            while (filler && std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0) {
            }
            if (filler) std::fclose(filler);
            std::size_t begun = 1;
            try {
                for (; begun < 1000; ++begun) log->begin_run(a_start());
            } catch (const RunLogError&) {
                // Room again: every run that began is on record, and no other.
                std::filesystem::remove(temp.file("small/filler"));
                if (log->runs({}).size() != begun) throw std::runtime_error("the rows do not match the runs begun");
                throw;
            }
        });
    EXPECT_NE(message.find("cannot write the run log " + path + ": "), std::string::npos) << message;
    EXPECT_NE(message.find("full"), std::string::npos) << message;
}

TEST(PostgresRunLogTest, StoppedServerIsAClearErrorAndARestartedOneWorksAgain) {
    PgTestServer& server = *PgTestServer::instance();
    const std::string url = server.fresh_database();
    auto log = open_run_log(url, this_process("steady"));
    const std::int64_t before = log->begin_run(a_start());

    server.stop();
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            log->begin_run(a_start());
            ADD_FAILURE() << "a run began with the server down";
        } catch (const RunLogError& error) {
            EXPECT_NE(std::string(error.what()).find(" the run log " + log->where() + ": "), std::string::npos)
                << error.what();
        }
    }
    server.start();

    const std::int64_t after = log->begin_run(a_start());
    EXPECT_GT(after, before);
    // The writer holds its lock again: another opener leaves its run alone.
    auto other = open_run_log(url, this_process("other"));
    EXPECT_EQ(other->run(after)->result, Result::started);
    EXPECT_EQ(other->runs({}).size(), 2u);
}

TEST(PostgresRunLogTest, WhereShowsNoPassword) {
    EXPECT_EQ(url_without_password("postgresql://line:s3cret@db.example:5432/runs?sslmode=require&password=x"),
              "postgresql://line@db.example:5432/runs?sslmode=require");
    EXPECT_EQ(url_without_password("postgres://db/runs?password=x"), "postgres://db/runs");
    EXPECT_EQ(url_without_password("postgresql:///kestrel?host=/tmp/pg&user=kestrel"),
              "postgresql:///kestrel?host=/tmp/pg&user=kestrel");
}

}  // namespace
}  // namespace kestrel::runlog
