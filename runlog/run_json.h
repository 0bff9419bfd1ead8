// SPDX-License-Identifier: MIT
#pragma once

// The run log's records as JSON, for `kestrelctl log --json`, the C
// interface and the station: member names are the structs' own, results and
// encodings their texts, times milliseconds UTC plus ISO-8601 texts.

#include <nlohmann/json.hpp>

#include "run_log.h"

namespace kestrel::runlog {

nlohmann::ordered_json to_json(const RunRecord& run);
nlohmann::ordered_json to_json(const PoolState& pool);
nlohmann::ordered_json to_json(const AllocatedSerial& serial);  // bytes as a hex text
nlohmann::ordered_json to_json(const PoolDefinition& pool);

// "2026-12-14T10:28:38.123Z"
std::string iso_utc(UtcMilliseconds time);
// The reverse; also "2026-12-14T10:28:38Z" and "2026-12-14" (midnight UTC). None for anything else.
std::optional<UtcMilliseconds> parse_iso_utc(const std::string& text);

// The reverse, for documents a caller writes: members that are missing keep
// their defaults; a member of the wrong type, or an unknown result or
// encoding, throws RunLogError naming it.
RunStart run_start_from_json(const nlohmann::json& document);  // without the writer
RunEnd run_end_from_json(const nlohmann::json& document);
RunFilter run_filter_from_json(const nlohmann::json& document);  // since/until also as ISO-8601 texts
PoolDefinition pool_definition_from_json(const nlohmann::json& document);  // mac_base also as "aa:bb:cc:dd:ee:ff"

// Parses a caller's text; throws RunLogError when it is not JSON.
nlohmann::json parse_json_text(const std::string& text);

}  // namespace kestrel::runlog
