// The probe's detail across the fleet: the addresses the machines dialled, with each one's
// share of the failures, and each machine's certificate warning. Nothing when no machine's log
// holds detail.

#include <iterator>
#include <map>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "tools/report/fleet/fleet.h"
#include "tools/report/outputs/detail.h"
#include "tools/report/outputs/html_page.h"

namespace report {

namespace {

namespace json = boost::json;

// Merges the addresses the machines' probes dialled into one row per address and proxy target,
// then writes those rows and the machines' certificate warnings as text, JSON or HTML. Each of the
// three writers first asks anyDetail and leaves its output untouched when no machine has detail.
// Otherwise it calls addresses, which returns the sorted rows and sets the failure total from
// which the text and HTML writers work out each row's share. Nothing is kept between calls, so the
// writers can run in any order.
struct FleetAddress {
  std::string addr, target, machines;  // machines: "tokyo, frankfurt"
  int64_t hops = 0, probes = 0, failed = 0;
};

bool anyDetail(const Fleet& f) {
  for (const Machine& m : f.machines) {
    if (!m.report.detail.Empty()) return true;
  }
  return false;
}

// The machines' addresses merged, most hops first, and the failures they all ended on.
std::vector<FleetAddress> addresses(const Fleet& f, int64_t& failed) {
  // The key holds the target too, so one address dialled for two proxy targets gives two rows.
  std::map<std::pair<std::string, std::string>, FleetAddress> merged;
  failed = 0;
  for (const Machine& m : f.machines) {
    for (const AddressUse& a : m.report.detail.addresses) {
      FleetAddress& fa = merged[{a.addr, a.target}];
      fa.addr = a.addr;
      fa.target = a.target;
      // The name is added once per entry, so it stays unrepeated only while a machine's report
      // lists each pair of address and target once.
      fa.machines += (fa.machines.empty() ? "" : ", ") + m.name;
      fa.hops += a.hops;
      fa.probes += a.probes;
      fa.failed += a.failed;
      failed += a.failed;
    }
  }
  std::vector<FleetAddress> out;
  for (auto& [key, a] : merged) out.push_back(std::move(a));
  // The map hands the rows over by address, then target, and the stable sort keeps that order
  // among rows with equal hops, so the output does not vary from run to run.
  std::stable_sort(out.begin(), out.end(),
                   [](const FleetAddress& a, const FleetAddress& b) { return a.hops > b.hops; });
  return out;
}

}  // namespace

void FleetDetailText(std::string& out, const Fleet& f) {
  if (!anyDetail(f)) return;
  auto it = std::back_inserter(out);
  int64_t failed = 0;
  // This call also sets failed, so it must come before the first share is worked out.
  std::vector<FleetAddress> list = addresses(f, failed);
  fmt::format_to(it, "\nAddresses dialled (every machine): {}\n", list.size());
  for (const FleetAddress& a : list) {
    fmt::format_to(it, "  {}{}  {} hops, {} probes, {} failed ({:.1f}% of failures)  {}\n", a.addr,
                   a.target.empty() ? "" : " -> " + a.target, a.hops, a.probes, a.failed,
                   SharePercent(a.failed, failed), a.machines);
  }
  for (const Machine& m : f.machines) {
    if (std::string w = CertificateWarning(m.report.detail); !w.empty()) {
      fmt::format_to(it, "warning: {}: {}\n", m.name, w);
    }
  }
}

void FleetDetailJson(json::object& o, const Fleet& f) {
  if (!anyDetail(f)) return;
  int64_t failed = 0;
  json::array list;
  // The range expression runs once, before the first pass, so failed already holds the full total
  // here and at the end.
  for (const FleetAddress& a : addresses(f, failed)) {
    list.push_back(json::object{{"addr", a.addr},
                                {"target", a.target},
                                {"machines", a.machines},
                                {"hops", a.hops},
                                {"probes", a.probes},
                                {"failed", a.failed}});
  }
  json::array warnings;
  for (const Machine& m : f.machines) {
    if (std::string w = CertificateWarning(m.report.detail); !w.empty()) {
      warnings.push_back(json::object{{"machine", m.name}, {"warning", w}});
    }
  }
  o["detail"] = json::object{{"addresses", std::move(list)},
                             {"failed_with_address", failed},
                             {"certificate_warnings", std::move(warnings)}};
}

void FleetDetailHtml(std::string& out, const Fleet& f) {
  if (!anyDetail(f)) return;
  auto it = std::back_inserter(out);
  // The warnings go above the table here, while the text form puts them after the addresses.
  for (const Machine& m : f.machines) {
    if (std::string w = CertificateWarning(m.report.detail); !w.empty()) {
      fmt::format_to(it, "<div class=\"none\">warning: {}: {}</div>\n", html::Escape(m.name),
                     html::Escape(w));
    }
  }
  int64_t failed = 0;
  std::vector<FleetAddress> list = addresses(f, failed);
  out += "<h2>Addresses dialled <small>(every machine)</small></h2>\n";
  // The lambda appends its row to out through it rather than returning a string.
  html::Table(out, list, "<div class=\"none\">none named</div>\n",
              "<table class=\"addresses\"><tr><th>address</th><th>proxy target</th>"
              "<th>machines</th><th>hops</th><th>probes</th><th>failed</th>"
              "<th>share of failures</th></tr>\n",
              [&](const FleetAddress& a) {
                fmt::format_to(it,
                               "<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td>"
                               "<td>{}</td><td>{:.1f}%</td></tr>\n",
                               html::Escape(a.addr), html::Escape(a.target),
                               html::Escape(a.machines), a.hops, a.probes, a.failed,
                               SharePercent(a.failed, failed));
              });
}

}  // namespace report
