// SPDX-License-Identifier: MIT
#pragma once

// The times `kestrelctl log --since/--until` take: an ISO-8601 date or
// date-time in UTC ("2026-12-14", "2026-12-14T10:30", "2026-12-14 10:30:15Z",
// fractions of a second allowed), or a span back from now ("90s", "30m",
// "1h", "2d", "1w").

#include <cstdint>
#include <optional>
#include <string>

namespace kestrelctl {

// Milliseconds since 1970-01-01 UTC; nullopt for text of neither kind.
std::optional<std::int64_t> parse_log_time(const std::string& text, std::int64_t now_utc_ms);

// "2026-12-14 10:30:15" (UTC, to the second), for the log's table.
std::string utc_text(std::int64_t utc_ms);

}  // namespace kestrelctl
