#pragma once

// The report page's two charts with their headings and legends (html_charts.cpp), and the
// colours of the failure stages that they share with the page's tables (html.cpp).

#include <string>
#include <string_view>

#include "tools/report/analysis/analysis.h"

namespace report::html {

// One colour per failure stage, the same in the chart, the legend and the stage table.
inline constexpr std::string_view kStageColours[kStages] = {
    "#2da44e",  // success
    "#8250df",  // name resolution (HTTP DNS)
    "#c297ff",  // name resolution (standard DNS)
    "#d1242f",  // connect refused
    "#fb8500",  // connect time-out
    "#9a6700",  // connect failed
    "#1f6feb",  // proxy
    "#e3b341",  // TLS handshake time-out
    "#bf3989",  // certificate
    "#ff80c8",  // TLS handshake
    "#0a7d8c",  // sending the request
    "#56d4dd",  // response time-out
    "#7d4e24",  // response
    "#57606a",  // body read
    "#3b2300",  // redirects
    "#ff6f61",  // HTTP status
    "#24292f",  // request construction
    "#b1bac4",  // other
};

// The availability over time: one cell per bucket, coloured by the share that failed.
void TimeLineSection(std::string& out, const Report& r);
// The latency of the successful probes per cell, with the failures by stage below it.
void LatencySection(std::string& out, const Report& r);

}  // namespace report::html
