// SPDX-License-Identifier: MIT
#pragma once

// The station's HTTP interface: the JSON API, server-sent events, /metrics
// and the page, on one cpp-httplib server.

#include <httplib.h>

#include <string>

#include "event_hub.h"
#include "http_security.h"
#include "image_folder.h"
#include "job_runner.h"
#include "programmer_board.h"
#include "run_metrics.h"
#include "station_log.h"

namespace kestrel::station {

struct StationParts {
    std::string station;
    ProgrammerBoard& board;
    JobRunner& jobs;
    StationLog& log;
    const ImageFolder& images;
    RunMetrics& metrics;
    EventHub& hub;
    const RequestGate& gate;
};

// Sets the server's limits and time-outs and adds every route.
void serve_api(httplib::Server& server, StationParts& parts);

}  // namespace kestrel::station
