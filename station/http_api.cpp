// SPDX-License-Identifier: MIT
#include "http_api.h"

#include <sstream>

#include "api_error.h"
#include "page_files.h"
#include "run_csv.h"
#include "run_json.h"

namespace kestrel::station {

namespace {

using httplib::Request;
using httplib::Response;

// Enough threads that slow clients and open event streams (each holds one)
// leave room for everyone else; each waits in poll() or on a condition.
constexpr std::size_t k_http_threads = 64;
// Read, write and keep-alive time-outs for every connection, in seconds.
constexpr time_t k_io_timeout_s = 5;
constexpr auto k_keep_alive_comment = std::chrono::seconds(15);
// Default and largest number of runs that /api/runs returns per request.
constexpr std::size_t k_default_runs = 100;
constexpr std::size_t k_most_runs = 10000;

void send_json(Response& response, const Json& body, int status = 200) {
    response.status = status;
    response.set_content(body.dump(), "application/json");
}

// Every handler answers {"error": ...} for what it refuses, and never lets an exception reach the server.
httplib::Server::Handler guarded(std::function<void(const Request&, Response&)> handler) {
    // ApiError keeps its own status. A missing run log record becomes 404, other run log failures
    // 503, and anything else 500. The std::exception catch comes last so the more specific cases
    // are tried first.
    return [handler = std::move(handler)](const Request& request, Response& response) {
        try {
            handler(request, response);
        } catch (const ApiError& error) {
            send_error(response, error.status(), error.what());
        } catch (const runlog::NotFound& error) {
            send_error(response, 404, error.what());
        } catch (const runlog::RunLogError& error) {
            send_error(response, 503, std::string("run log: ") + error.what());
        } catch (const std::exception& error) {
            send_error(response, 500, error.what());
        }
    };
}

nlohmann::json parse_body(const Request& request) {
    // With exceptions off, malformed JSON gives a discarded value instead of a throw. Arrays and
    // scalars are refused as well.
    const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) throw ApiError(400, "the body must be a JSON object");
    return body;
}

std::optional<std::string> text_parameter(const Request& request, const char* name) {
    // An empty value counts as absent, so "?port=" filters nothing.
    if (!request.has_param(name) || request.get_param_value(name).empty()) return std::nullopt;
    return request.get_param_value(name);
}

// An absent parameter gives `fallback`; otherwise the whole text must be a number no greater than
// `most`. With most 10000, "250" gives 250, while "250x" and "20000" give 400. "-1" wraps to a
// huge value in stoull and is refused as too large.
std::size_t number_parameter(const Request& request, const char* name, std::size_t fallback, std::size_t most) {
    const std::optional<std::string> text = text_parameter(request, name);
    if (!text) return fallback;
    try {
        std::size_t used = 0;
        const unsigned long long value = std::stoull(*text, &used);
        if (used == text->size() && value <= most) return static_cast<std::size_t>(value);
    } catch (const std::exception&) {
    }
    throw ApiError(400, std::string(name) + " must be a whole number up to " + std::to_string(most));
}

// ISO-8601 UTC text or milliseconds since 1970.
std::optional<runlog::UtcMilliseconds> time_parameter(const Request& request, const char* name) {
    const std::optional<std::string> text = text_parameter(request, name);
    if (!text) return std::nullopt;
    // ISO text is tried first. Only when that fails is the text read as a whole number of
    // milliseconds, such as "5000".
    if (const auto time = runlog::parse_iso_utc(*text)) return time;
    try {
        std::size_t used = 0;
        const long long value = std::stoll(*text, &used);
        if (used == text->size()) return value;
    } catch (const std::exception&) {
    }
    throw ApiError(400, std::string(name) + " must be an ISO-8601 UTC time or milliseconds since 1970");
}

// Runs always come newest first. The limit defaults to 100 and is capped at 10000, and the offset
// is capped at half the size_t range.
runlog::RunFilter run_filter(const Request& request) {
    runlog::RunFilter filter;
    filter.since = time_parameter(request, "since");
    filter.until = time_parameter(request, "until");
    filter.port = text_parameter(request, "port");
    filter.serial = text_parameter(request, "serial");
    filter.image = text_parameter(request, "image");
    filter.station = text_parameter(request, "station");
    if (const auto result = text_parameter(request, "result")) {
        // An unknown result name is a 400 rather than a filter that matches nothing.
        filter.result = runlog::result_from_text(*result);
        if (!filter.result) throw ApiError(400, "no result " + *result);
    }
    filter.limit = number_parameter(request, "limit", k_default_runs, k_most_runs);
    filter.offset = number_parameter(request, "offset", 0, std::numeric_limits<std::size_t>::max() / 2);
    filter.newest_first = true;
    return filter;
}

// Optional fields that are missing or null keep JobRequest's own defaults. Each present field is
// type-checked, and any wrong one is a 400.
JobRequest job_request(const nlohmann::json& body) {
    JobRequest request;
    if (!body.contains("image") || !body["image"].is_string()) throw ApiError(400, "image must be a file name");
    request.image = body["image"];
    if (body.contains("programmers") && !body["programmers"].is_null()) {
        if (!body["programmers"].is_array()) throw ApiError(400, "programmers must be a list of ids");
        for (const auto& id : body["programmers"]) {
            if (!id.is_string()) throw ApiError(400, "programmers must be a list of ids");
            request.programmers.push_back(id);
        }
    }
    if (body.contains("count")) {
        // The value is checked as 64 bits first, so the get<uint32_t> below only ever sees values
        // up to 1000000000, which fit.
        if (!body["count"].is_number_unsigned() || body["count"].get<std::uint64_t>() > 1'000'000'000)
            throw ApiError(400, "count must be a whole number from 0 (until stopped) to 1000000000");
        request.count = body["count"].get<std::uint32_t>();
    }
    if (body.contains("serial_pool") && !body["serial_pool"].is_null()) {
        if (!body["serial_pool"].is_string()) throw ApiError(400, "serial_pool must be a pool's name or null");
        request.serial_pool = body["serial_pool"].get<std::string>();
    }
    if (body.contains("timeout_s") && !body["timeout_s"].is_null()) {
        // Written as !(x > 0) so that zero and negative values both fail; the upper bound of 86400
        // seconds is one day.
        if (!body["timeout_s"].is_number() || !(body["timeout_s"].get<double>() > 0) ||
            body["timeout_s"].get<double>() > 86400)
            throw ApiError(400, "timeout_s must be the seconds a run may take, more than 0 and at most a day");
        request.timeout_s = body["timeout_s"].get<double>();
    }
    if (body.contains("job") && !body["job"].is_null()) {
        if (!body["job"].is_string()) throw ApiError(400, "job must be a text");
        request.job = body["job"];
    }
    return request;
}

std::string content_type(const std::string& name) {
    static const std::pair<const char*, const char*> types[] = {
        {".html", "text/html; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
        {".svg", "image/svg+xml"}, {".png", "image/png"}, {".json", "application/json"},
        {".ico", "image/x-icon"}, {".woff2", "font/woff2"}, {".txt", "text/plain; charset=utf-8"}};
    // The name's ending is matched against each entry in order; for example, "app.min.js" ends in
    // ".js" and gets text/javascript. Names with no known ending, including names shorter than
    // every ending, get the octet-stream default.
    for (const auto& [ending, type] : types)
        if (name.size() >= std::strlen(ending) && name.compare(name.size() - std::strlen(ending), std::string::npos, ending) == 0)
            return type;
    return "application/octet-stream";
}

void serve_page_file(const std::string& name, Response& response) {
    // Names are looked up in the list page_files() returns, not on disk, so only those exact names
    // can ever be served.
    for (const PageFile& file : page_files())
        if (name == file.name) {
            response.set_content(std::string(file.bytes()), content_type(name));
            return;
        }
    send_error(response, 404, "no page file " + name);
}

void add_station_routes(httplib::Server& server, StationParts& parts) {
    // token_required tells the page whether changes need a Bearer token.
    server.Get("/api/station", guarded([&parts](const Request&, Response& response) {
        send_json(response, {{"station", parts.station},
                             {"version", KESTREL_STATION_VERSION},
                             {"log", parts.log.where()},
                             {"token_required", parts.gate.token_required()},
                             {"fleet", parts.log.shared()}});
    }));
    server.Get("/api/images", guarded([&parts](const Request&, Response& response) {
        Json images = Json::array();
        for (const ImageEntry& image : parts.images.list())
            images.push_back({{"file", image.file}, {"description", image.description}, {"bytes", image.bytes}});
        send_json(response, images);
    }));
    server.Get("/metrics", guarded([&parts](const Request&, Response& response) {
        response.set_content(parts.metrics.text(parts.board.up_count(), parts.jobs.running()),
                             "text/plain; version=0.0.4; charset=utf-8");
    }));
    // These two routes are not wrapped in guarded, and serve_page_file answers its own 404. The
    // pattern [^/]+ keeps any '/' out of the matched name.
    server.Get("/", [](const Request&, Response& response) { serve_page_file("index.html", response); });
    server.Get(R"(/page/([^/]+))", [](const Request& request, Response& response) {
        serve_page_file(request.matches[1], response);
    });
}

void add_programmer_routes(httplib::Server& server, StationParts& parts) {
    server.Get("/api/programmers", guarded([&parts](const Request&, Response& response) {
        send_json(response, parts.board.all_json());
    }));
    // [^/]+ stops at the first '/', so /api/programmers/ID/screen.png never reaches this handler.
    server.Get(R"(/api/programmers/([^/]+))", guarded([&parts](const Request& request, Response& response) {
        const std::optional<Json> programmer = parts.board.json(request.matches[1]);
        if (!programmer) throw ApiError(404, "no programmer " + std::string(request.matches[1]));
        send_json(response, *programmer);
    }));
    server.Get(R"(/api/programmers/([^/]+)/screen\.png)", guarded([&parts](const Request& request, Response& response) {
        const std::string id = request.matches[1];
        // The two 404s tell an unknown programmer apart from a known one whose screen is not there
        // yet.
        if (!parts.board.has(id)) throw ApiError(404, "no programmer " + id);
        const std::optional<std::string> png = parts.board.screen(id);
        if (!png) throw ApiError(404, "no screen of programmer " + id + " yet");
        // no-cache makes the browser revalidate each time, because the screen changes under the
        // same URL.
        response.set_header("Cache-Control", "no-cache");
        response.set_content(*png, "image/png");
    }));
}

void add_job_routes(httplib::Server& server, StationParts& parts) {
    server.Post("/api/jobs", guarded([&parts](const Request& request, Response& response) {
        // job_request validates the whole body before JobRunner sees it. Success answers 201 with
        // the job's JSON.
        send_json(response, parts.jobs.start(job_request(parse_body(request))), 201);
    }));
    server.Get("/api/jobs", guarded([&parts](const Request&, Response& response) {
        send_json(response, parts.jobs.all());
    }));
    server.Get(R"(/api/jobs/([^/]+))", guarded([&parts](const Request& request, Response& response) {
        const std::optional<Json> job = parts.jobs.job(request.matches[1]);
        if (!job) throw ApiError(404, "no job " + std::string(request.matches[1]));
        send_json(response, *job);
    }));
    server.Post(R"(/api/jobs/([^/]+)/stop)", guarded([&parts](const Request& request, Response& response) {
        // stop gives nothing for an unknown id, which becomes a 404.
        const std::optional<Json> job = parts.jobs.stop(request.matches[1]);
        if (!job) throw ApiError(404, "no job " + std::string(request.matches[1]));
        send_json(response, *job);
    }));
}

void add_log_routes(httplib::Server& server, StationParts& parts) {
    server.Get("/api/runs", guarded([&parts](const Request& request, Response& response) {
        const std::vector<runlog::RunRecord> runs = parts.log.runs(run_filter(request));
        // format=csv gives CSV; any other value, or none, gives the JSON array.
        if (text_parameter(request, "format").value_or("json") == "csv") {
            std::ostringstream csv;
            runlog::write_csv(csv, runs);
            response.set_content(csv.str(), "text/csv; charset=utf-8");
            return;
        }
        Json all = Json::array();
        for (const runlog::RunRecord& run : runs) all.push_back(runlog::to_json(run));
        send_json(response, all);
    }));
    server.Get("/api/pools", guarded([&parts](const Request&, Response& response) {
        Json all = Json::array();
        for (const runlog::PoolState& pool : parts.log.pools()) all.push_back(runlog::to_json(pool));
        send_json(response, all);
    }));
    server.Get(R"(/api/pools/([^/]+))", guarded([&parts](const Request& request, Response& response) {
        const std::optional<runlog::PoolState> pool = parts.log.pool(request.matches[1]);
        if (!pool) throw ApiError(404, "no serial pool " + std::string(request.matches[1]));
        send_json(response, runlog::to_json(*pool));
    }));
    server.Post("/api/pools", guarded([&parts](const Request& request, Response& response) {
        runlog::PoolDefinition definition;
        try {
            definition = runlog::pool_definition_from_json(parse_body(request));
        } catch (const runlog::RunLogError& error) {
            // Definition errors arrive as run log errors and are turned into 400 here, since
            // guarded would otherwise answer them with 503.
            throw ApiError(400, error.what());
        }
        // A name already in use is a 409. After creating the pool, it is read back so the reply
        // shows its stored state.
        if (parts.log.pool(definition.name)) throw ApiError(409, "serial pool " + definition.name + " exists already");
        parts.log.create_pool(definition);
        send_json(response, runlog::to_json(*parts.log.pool(definition.name)), 201);
    }));
    server.Get("/api/stats", guarded([&parts](const Request& request, Response& response) {
        // number_parameter caps minutes at 1440 (one day) but lets 0 through, so zero is refused
        // just below.
        const auto minutes = static_cast<int>(number_parameter(request, "minutes", 60, 24 * 60));
        if (minutes == 0) throw ApiError(400, "minutes must be at least 1");
        Json all = Json::array();
        for (const MinuteCount& minute : parts.log.per_minute(minutes, text_parameter(request, "station")))
            all.push_back({{"minute_utc", runlog::iso_utc(minute.minute_utc_ms)}, {"runs", minute.runs},
                           {"pass", minute.pass}});
        send_json(response, all);
    }));
    server.Get("/api/fleet", guarded([&parts](const Request& request, Response& response) {
        // Without since, the query covers the last 24 hours: 24 × 3600 × 1000 = 86400000 ms before
        // now.
        const runlog::UtcMilliseconds day_ago = runlog::now_utc_ms() - 24LL * 3600 * 1000;
        Json all = Json::array();
        // For example, 45 passes in 50 runs give a yield of 0.9. A station with no runs gets 0
        // instead of a division by zero.
        for (const StationYield& station : parts.log.fleet(time_parameter(request, "since").value_or(day_ago)))
            all.push_back({{"station", station.station}, {"runs", station.runs}, {"pass", station.pass},
                           {"fail", station.fail}, {"other", station.other},
                           {"yield", station.runs ? static_cast<double>(station.pass) / station.runs : 0.0}});
        send_json(response, all);
    }));
}

// Each client gets the current state first, then every change; a comment
// line now and then keeps proxies from closing a quiet stream.
void add_event_route(httplib::Server& server, StationParts& parts) {
    server.Get("/api/events", [&parts](const Request&, Response& response) {
        // Every programmer's and every job's current JSON becomes a welcome message, queued ahead
        // of any published event.
        std::vector<std::string> welcome;
        for (const auto& programmer : parts.board.all_json())
            welcome.push_back(EventHub::message("programmer", programmer.dump()));
        for (const auto& job : parts.jobs.all()) welcome.push_back(EventHub::message("job", job.dump()));
        std::shared_ptr<Subscription> subscription = parts.hub.subscribe(welcome);
        response.set_header("Cache-Control", "no-cache");
        // The provider is called again after each true return. It blocks in next() for up to 15 s
        // and sends a ": keep-alive" comment line when nothing came. It returns false to end the
        // stream once the hub has dropped or closed the subscription.
        response.set_chunked_content_provider(
            "text/event-stream",
            [subscription](std::size_t, httplib::DataSink& sink) {
                const std::optional<std::string> message = subscription->next(k_keep_alive_comment);
                if (!message) return false;
                const std::string text = message->empty() ? std::string(": keep-alive\n\n") : *message;
                // A failed write means the client went away. Closing the subscription makes the
                // hub's next publish drop it.
                if (!sink.write(text.data(), text.size())) {
                    subscription->close();
                    return false;
                }
                return true;
            },
            [subscription](bool) { subscription->close(); });
    });
}

}  // namespace

void serve_api(httplib::Server& server, StationParts& parts) {
    // Each open event stream occupies one of these threads for as long as it lasts.
    server.new_task_queue = [] { return new httplib::ThreadPool(k_http_threads); };
    server.set_read_timeout(k_io_timeout_s, 0);
    server.set_write_timeout(k_io_timeout_s, 0);
    server.set_keep_alive_timeout(k_io_timeout_s);
    server.set_payload_max_length(k_largest_body);
    // The gate runs before any route and looks at headers only. A Handled result skips routing
    // entirely.
    server.set_pre_routing_handler(
        [&parts](const Request& request, Response& response) { return parts.gate.check(request, response); });
    add_station_routes(server, parts);
    add_programmer_routes(server, parts);
    add_job_routes(server, parts);
    add_log_routes(server, parts);
    add_event_route(server, parts);
}

}  // namespace kestrel::station
