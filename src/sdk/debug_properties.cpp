// SPDX-License-Identifier: MIT
#include "sdk/debug_properties.h"

#include <string>
#include <string_view>

#include "device/json_channel.h"
#include "platform/process_info.h"
#include "sdk/connection_table.h"
#include "sdk/library_state.h"
#include "support/text_format.h"
#include "support/trace_log.h"

namespace kestrel::sdk {

namespace {

namespace trace = support::trace;
namespace json = device::json;
using support::concat;

// Resource 0 and the name "debug" address the property group that every exchange in this file
// uses.
constexpr std::int32_t k_debug_resource = 0;
constexpr std::string_view k_debug = "debug";
constexpr int k_banner_repeats = 5;

std::string device_name(const Session& session) {
    // The name combines the handle as four hex digits with the session's identifier, so lines from
    // several programmers can be told apart in one trace.
    return concat("Kestrel ", support::hex_digits(static_cast<std::uint32_t>(session.handle), 4), "(",
                  session.identifier, ")");
}

void write_banner(const std::string& name, std::string_view edge) {
    // Writes six lines in all: this one, then five repeats that differ from it by one extra space
    // before the closing hashes.
    trace::write_line(concat("###################### ", name, " printfbuffer - ", edge, " ######################"));
    for (int i = 0; i < k_banner_repeats; ++i)
        trace::write_line(concat("###################### ", name, " printfbuffer - ", edge, "  ######################"));
}

// Restores the trace even when a read on the way throws.
class TraceSuppressed {
public:
    TraceSuppressed() { trace::set_suppressed(true); }
    ~TraceSuppressed() { trace::set_suppressed(false); }
    TraceSuppressed(const TraceSuppressed&) = delete;
    TraceSuppressed& operator=(const TraceSuppressed&) = delete;
};

}  // namespace

void mark_connect_in_device_log(Session& session) {
    link::Link& link = session.link;
    // Both marker lines go into the programmer's log before its kernel log is switched on, which
    // is the last step here.
    json::set_property_value(link, k_debug_resource, k_debug, "writetoprintfbuffer",
                             concat("SDK CMDLINE = ", platform::command_line_text()));
    json::set_property_value(link, k_debug_resource, k_debug, "writetoprintfbuffer",
                             concat("KestrelControlSDK DLL Version ", k_library_version));
    const std::string open_mallocs = json::property_value(link, k_debug_resource, k_debug, "readopenmallocs");
    trace::write_line(concat(device_name(session), " readopenmallocs=", open_mallocs));
    json::set_property_value(link, k_debug_resource, k_debug, "enablekernellog", "xxx");
}

void dump_device_log(Session& session) {
    link::Link& link = session.link;
    // The kernel log is switched off first, the reverse of the last step of
    // mark_connect_in_device_log.
    json::set_property_value(link, k_debug_resource, k_debug, "disablekernellog", "xxx");
    const std::string name = device_name(session);
    write_banner(name, "START");
    std::string log;
    std::string open_mallocs;
    std::string malloc_counters;
    {
        // The log can be long, and the exchanges that fetch it would
        // otherwise fill the trace with their own lines first.
        const TraceSuppressed quiet;
        // All three values are kept in locals and traced only after this scope ends, once the
        // guard has restored the trace.
        log = json::property_value(link, k_debug_resource, k_debug, "printfbuffer");
        open_mallocs = json::property_value(link, k_debug_resource, k_debug, "readopenmallocs");
        malloc_counters = json::property_value(link, k_debug_resource, k_debug, "checkmalloccounters");
    }
    trace::write_line(concat(name, " printfbuffer=", log));
    trace::write_line(concat(name, " readopenmallocs=", open_mallocs));
    trace::write_line(concat(name, " checkmalloccounters=", malloc_counters));
    write_banner(name, "END");
    // Clearing the buffer after the copy means the next dump starts from an empty log.
    json::set_property_value(link, k_debug_resource, k_debug, "printfbuffer", "clearinginternalprintfbuffers");
}

}  // namespace kestrel::sdk
