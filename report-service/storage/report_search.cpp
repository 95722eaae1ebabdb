/*
 * Builds the support search's SELECT over reports. Each filter that is set adds one condition,
 * joined by AND, and puts its value into the parameter list; the clamped limit and offset are
 * bound the same way.
 */
#include "storage/report_search.h"

#include <algorithm>

namespace reportsvc {

SearchQuery searchQuery(const ReportSearch& search, const std::string& columns, bool dollar) {
  SearchQuery query;
  // Stores the value and returns its placeholder: the third value gives "$3" or "?3". The number
  // is tied to the stored position, so the order in which a concatenation evaluates its calls
  // cannot mismatch them.
  auto parameter = [&](std::variant<std::string, std::int64_t> value) {
    query.Parameters.push_back(std::move(value));
    return (dollar ? "$" : "?") + std::to_string(query.Parameters.size());
  };
  std::string where;
  auto add = [&](const std::string& condition) {
    where += where.empty() ? " WHERE " : " AND ";
    where += condition;
  };
  if (!search.ID.empty()) add("r.id = " + parameter(search.ID));
  if (!search.ClientAddress.empty()) add("r.client_address = " + parameter(search.ClientAddress));
  if (!search.ClientNetwork.empty()) add("r.client_network = " + parameter(search.ClientNetwork));
  if (search.FromMs > 0) add("r.created_ms >= " + parameter(search.FromMs));
  if (search.ToMs > 0) add("r.created_ms < " + parameter(search.ToMs));
  // The port counts only together with a host, and both must match the same target row. IN lists a
  // report once however many of its targets match.
  if (!search.TargetHost.empty()) {
    std::string inner = "r.id IN (SELECT t.report_id FROM target_summaries t WHERE t.host = " +
                        parameter(search.TargetHost);
    if (search.TargetPort > 0) inner += " AND t.port = " + parameter(search.TargetPort);
    add(inner + ")");
  }
  // A check that did not run is no failure. Any target of the report may be the failing one, even
  // when a host is searched for.
  if (search.FailingOnly)
    add("EXISTS (SELECT 1 FROM target_summaries f WHERE f.report_id = r.id AND ("
        "(f.icmp_ran AND NOT f.icmp_ok) OR (f.tcp_ran AND NOT f.tcp_ok) OR "
        "(f.udp_ran AND NOT f.udp_ok)))");
  if (!search.QualityKinds.empty()) {
    // By the summary table's key (report_id, position), as the failing
    // filter.
    std::string inner =
        "EXISTS (SELECT 1 FROM target_summaries q WHERE q.report_id = r.id AND "
        "q.quality_kind IN (";
    for (std::size_t i = 0; i < search.QualityKinds.size(); ++i)
      inner += (i ? ", " : "") + parameter(search.QualityKinds[i]);
    inner += ")";
    // Here the verdict must belong to the searched host's own row, not to another target of the
    // report.
    if (!search.TargetHost.empty()) {
      // The host as an expression, so that no planner looks the rows up by
      // the host's index (every report of that host, per report listed)
      // rather than by the report.
      inner += " AND (q.host || '') = " + parameter(search.TargetHost);
      if (search.TargetPort > 0) inner += " AND q.port = " + parameter(search.TargetPort);
    }
    add(inner + ")");
  }
  // The id breaks ties between equal creation times, so pages keep a fixed order. A limit of 5000
  // becomes 1000, a negative offset 0.
  query.SQL = "SELECT " + columns + " FROM reports r" + where +
              " ORDER BY r.created_ms DESC, r.id LIMIT " +
              parameter(std::clamp<std::int64_t>(search.Limit, 0, 1000)) + " OFFSET " +
              parameter(std::max<std::int64_t>(search.Offset, 0));
  return query;
}

}  // namespace reportsvc
