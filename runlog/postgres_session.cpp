// SPDX-License-Identifier: MIT
#include "postgres_session.h"

#include <libpq-fe.h>

#include <array>
#include <unordered_map>

namespace kestrel::runlog {

namespace {

// PostgreSQL's type ids for the parameters and columns the log uses.
constexpr Oid bool_oid = 16, bytea_oid = 17, int8_oid = 20, int2_oid = 21, int4_oid = 23, text_oid = 25;

// Makes a libpq message fit on one line. Newlines and tabs become spaces, trailing spaces go, and
// runs of spaces shrink to one, so "ERROR:  bad\n" becomes "ERROR: bad".
std::string one_line(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\t') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    std::string squeezed;
    for (char c : text)
        if (c != ' ' || squeezed.empty() || squeezed.back() != ' ') squeezed += c;
    return squeezed;
}

// Supplies the parameter types given to PQprepare. A monostate parameter gets 0, which leaves the
// type for the server to infer.
Oid type_of(const Value& value) {
    if (std::holds_alternative<std::int64_t>(value)) return int8_oid;
    if (std::holds_alternative<std::string>(value)) return text_oid;
    if (std::holds_alternative<Blob>(value)) return bytea_oid;
    return 0;
}

// Any character that is not a hex digit counts as 0 and does not cause a failure.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

// bytea columns come back as text in the hex format: \x0a1b...
Blob bytes_from_hex(const char* text, int length) {
    Blob bytes;
    // Skips the two leading characters "\x" and decodes pairs; for example "\x0a1b" with length 6
    // gives {0x0a, 0x1b}. A lone trailing character is dropped.
    for (int at = 2; at + 1 < length; at += 2)
        bytes.push_back(static_cast<std::uint8_t>(hex_digit(text[at]) << 4 | hex_digit(text[at + 1])));
    return bytes;
}

Value column_value(const PGresult* result, int row, int column) {
    // SQL NULL becomes monostate, whatever the column's type.
    if (PQgetisnull(result, row, column)) return std::monostate{};
    const char* text = PQgetvalue(result, row, column);
    switch (PQftype(result, column)) {
    case int8_oid:
    case int4_oid:
    case int2_oid:
        // Every integer width widens to int64. std::stoll throws on text that is not a number.
        return std::int64_t{std::stoll(text)};
    case bool_oid:
        // Text-format results spell booleans as "t" or "f".
        return std::int64_t{text[0] == 't' ? 1 : 0};
    case bytea_oid:
        return bytes_from_hex(text, PQgetlength(result, row, column));
    default:
        // Any other type, text included, is kept as a string of the length libpq reports.
        return std::string(text, static_cast<std::size_t>(PQgetlength(result, row, column)));
    }
}

// Clears the result on every path, including when fail throws partway through a call.
struct ResultOwner {
    PGresult* result;
    ~ResultOwner() { PQclear(result); }
};

// Installed as the notice processor so that server notices are discarded and never printed by
// libpq.
void ignore_notice(void*, const char*) {}

}  // namespace

std::string url_without_password(const std::string& url) {
    std::string shown = url;
    const std::size_t scheme_end = shown.find("://");
    if (scheme_end != std::string::npos) {
        const std::size_t authority = scheme_end + 3;
        const std::size_t authority_end = std::min(shown.find_first_of("/?", authority), shown.size());
        // Searching backwards from the end of the authority finds its last '@', so an '@' inside a
        // password is handled.
        const std::size_t at = shown.rfind('@', authority_end);
        if (at != std::string::npos && at >= authority) {
            // A colon counts as the start of a password only if it comes before the '@'. In
            // "u@h:5432" the port's colon lies after it, so the port is kept.
            const std::size_t colon = shown.find(':', authority);
            if (colon < at) shown.erase(colon, at - colon);
        }
    }
    const std::size_t query = shown.find('?');
    if (query == std::string::npos) return shown;
    std::string kept;
    std::size_t start = query + 1;
    // Empty pieces, such as those left by "&&" or a trailing '&', are dropped along with password
    // ones. If nothing is kept, the '?' goes too.
    while (start <= shown.size()) {
        const std::size_t end = std::min(shown.find('&', start), shown.size());
        const std::string parameter = shown.substr(start, end - start);
        if (!parameter.empty() && !parameter.starts_with("password=")) kept += (kept.empty() ? "" : "&") + parameter;
        start = end + 1;
    }
    return shown.substr(0, query) + (kept.empty() ? "" : "?" + kept);
}

struct PostgresSession::Connection {
    PGconn* connection = nullptr;
    // The statement names belong to this connection, so replacing the connection also forgets them
    // and statements are prepared again on the new session.
    std::unordered_map<std::string, std::string> statements;  // SQL -> prepared statement's name
    ~Connection() { PQfinish(connection); }
};

PostgresSession::PostgresSession(std::string url) : url_(std::move(url)), shown_(url_without_password(url_)) {
    // Throws RunLogError from the constructor if the first connection cannot be made.
    connect("cannot open");
}

PostgresSession::~PostgresSession() = default;

bool PostgresSession::connected() const {
    // A null connection_, as left when a reconnection fails, counts as not connected.
    return connection_ && PQstatus(connection_->connection) == CONNECTION_OK;
}

void PostgresSession::connect(const std::string& what_failed) {
    // Bounded waits for a server that is down or unreachable; the URL's own
    // settings, coming later, win over these.
    const std::array<const char*, 8> keys{"connect_timeout", "tcp_user_timeout", "keepalives_idle",
                                          "keepalives_interval", "keepalives_count", "application_name",
                                          "dbname", nullptr};
    const std::array<const char*, 8> values{"10", "10000", "5", "2", "3", "kestrel-runlog", url_.c_str(), nullptr};
    auto fresh = std::make_unique<Connection>();
    // The final 1 (expand_dbname) makes libpq read the dbname value, here the whole URL, as
    // connection settings.
    fresh->connection = PQconnectdbParams(keys.data(), values.data(), 1);
    if (!fresh->connection) throw RunLogError(what_failed + " the run log " + shown_ + ": out of memory");
    if (PQstatus(fresh->connection) != CONNECTION_OK)
        throw RunLogError(what_failed + " the run log " + shown_ + ": " + one_line(PQerrorMessage(fresh->connection)));
    PQsetNoticeProcessor(fresh->connection, ignore_notice, nullptr);
    // Only a connection that reached CONNECTION_OK replaces connection_. On any failure the new
    // one is destroyed and connection_ stays as it was.
    connection_ = std::move(fresh);
}

void PostgresSession::reconnect() {
    // The old connection and its prepared statements go first. The callback then runs on the new
    // session; the PostgreSQL log uses it to register its writer again.
    connection_.reset();
    connect("lost the connection to");
    try {
        if (reconnected_) reconnected_();
    } catch (...) {
        // Half set up is not connected: the next call starts over.
        connection_.reset();
        throw;
    }
}

void PostgresSession::ensure_connected() {
    if (connected()) return;
    // A new connection would not carry the open transaction's earlier writes, so inside a
    // transaction the loss is an error and no reconnection is tried.
    if (in_transaction_)
        throw RunLogError("cannot write the run log " + shown_ + ": the connection to the server was lost");
    reconnect();
}

void PostgresSession::fail(const std::string& sql, const std::string& cause) const {
    // Always throws, so callers never continue after a failed statement.
    throw RunLogError(failing(sql) + " the run log " + shown_ + ": " +
                      one_line(cause));
}

// Prepares each distinct SQL text once per connection, naming it kestrel_1, kestrel_2 and so on by
// the map's size. The types come from the first call's parameters and are reused afterwards. A
// failed prepare throws before anything is recorded.
const std::string& PostgresSession::prepared(const std::string& sql, const Values& parameters) {
    auto& statements = connection_->statements;
    const auto known = statements.find(sql);
    if (known != statements.end()) return known->second;
    std::vector<Oid> types;
    for (const Value& value : parameters) types.push_back(type_of(value));
    const std::string name = "kestrel_" + std::to_string(statements.size() + 1);
    ResultOwner result{PQprepare(connection_->connection, name.c_str(), sql.c_str(), static_cast<int>(types.size()),
                                 types.data())};
    if (PQresultStatus(result.result) != PGRES_COMMAND_OK) fail(sql, PQerrorMessage(connection_->connection));
    return statements.emplace(sql, name).first->second;
}

Rows PostgresSession::query(const std::string& sql, const Values& parameters) {
    ensure_connected();
    const std::string& name = prepared(sql, parameters);
    // Parameters go as text, except blobs, which go as binary (format 1). A monostate parameter
    // keeps its null pointer and is sent as SQL NULL.
    std::vector<std::string> texts(parameters.size());
    std::vector<const char*> pointers(parameters.size(), nullptr);
    std::vector<int> lengths(parameters.size(), 0), formats(parameters.size(), 0);
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        const Value& value = parameters[i];
        if (const auto* number = std::get_if<std::int64_t>(&value)) {
            texts[i] = std::to_string(*number);
        } else if (const auto* text = std::get_if<std::string>(&value)) {
            texts[i] = *text;
        } else if (const auto* blob = std::get_if<Blob>(&value)) {
            texts[i].assign(blob->begin(), blob->end());
            formats[i] = 1;
        } else {
            continue;
        }
        // texts is sized up front and never grows, so these pointers stay valid until
        // PQexecPrepared runs.
        pointers[i] = texts[i].data();
        lengths[i] = static_cast<int>(texts[i].size());
    }
    // The last argument 0 asks for results in text format, which column_value parses.
    ResultOwner result{PQexecPrepared(connection_->connection, name.c_str(), static_cast<int>(parameters.size()),
                                      pointers.data(), lengths.data(), formats.data(), 0)};
    const ExecStatusType status = PQresultStatus(result.result);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) fail(sql, PQerrorMessage(connection_->connection));
    Rows rows(static_cast<std::size_t>(PQntuples(result.result)));
    for (int row = 0; row < PQntuples(result.result); ++row)
        for (int column = 0; column < PQnfields(result.result); ++column)
            rows[static_cast<std::size_t>(row)].values.push_back(column_value(result.result, row, column));
    return rows;
}

void PostgresSession::execute(const std::string& sql) {
    ensure_connected();
    // Runs SQL with no parameters and without preparing it; transactions use it for BEGIN and
    // COMMIT.
    ResultOwner result{PQexec(connection_->connection, sql.c_str())};
    const ExecStatusType status = PQresultStatus(result.result);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) fail(sql, PQerrorMessage(connection_->connection));
}

void PostgresSession::begin_write() {
    ensure_connected();
    ResultOwner begun{PQexec(connection_->connection, "BEGIN")};
    if (PQresultStatus(begun.result) != PGRES_COMMAND_OK) {
        // A connection that died since its last use (the server restarted,
        // say) is only found out here; nothing has been done yet, so a fresh
        // one may take over.
        if (connected()) fail("BEGIN", PQerrorMessage(connection_->connection));
        // If the BEGIN on the new connection fails as well, execute throws and in_transaction_
        // stays false.
        reconnect();
        execute("BEGIN");
    }
    in_transaction_ = true;
}

void PostgresSession::commit() {
    try {
        execute("COMMIT");
    } catch (...) {
        // The flag is cleared even when COMMIT fails, so a later call may reconnect rather than
        // report a lost transaction.
        in_transaction_ = false;
        throw;
    }
    in_transaction_ = false;
}

void PostgresSession::rollback() noexcept {
    in_transaction_ = false;
    // Does nothing when disconnected or when no transaction is open. The ROLLBACK result is
    // discarded so that this function cannot throw.
    if (!connected() || PQtransactionStatus(connection_->connection) == PQTRANS_IDLE) return;
    PQclear(PQexec(connection_->connection, "ROLLBACK"));
}

}  // namespace kestrel::runlog
