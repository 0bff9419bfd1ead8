// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "sql_session.h"

namespace kestrel::runlog {

class PostgresSession : public SqlSession {
public:
    // Connects at once; throws RunLogError naming the log (without its password) and the cause.
    explicit PostgresSession(std::string url);
    ~PostgresSession() override;

    Dialect dialect() const override { return Dialect::postgres; }
    Rows query(const std::string& sql, const Values& parameters = {}) override;
    void execute(const std::string& sql) override;
    void begin_write() override;
    void commit() override;
    void rollback() noexcept override;
    std::string where() const override { return shown_; }

    bool connected() const;
    // Runs after each reconnection, before the call that needed it goes on
    // (a writer takes its locks again there).
    void on_reconnect(std::function<void()> hook) { reconnected_ = std::move(hook); }

private:
    void connect(const std::string& what_failed);
    void reconnect();
    // Outside a transaction a lost connection is made again; inside one the
    // statement fails, since what the transaction did is gone with it.
    void ensure_connected();
    const std::string& prepared(const std::string& sql, const Values& parameters);
    [[noreturn]] void fail(const std::string& sql, const std::string& cause) const;

    struct Connection;
    std::string url_;
    std::string shown_;
    std::unique_ptr<Connection> connection_;
    std::function<void()> reconnected_;
    bool in_transaction_ = false;
};

// The URL as it may be shown: its password, in the user part or as a parameter, left out.
std::string url_without_password(const std::string& url);

}  // namespace kestrel::runlog
