/*
 * Writes one page of the support list into a memory buffer as a single JSON object: the paging
 * fields first, then a reports array with one object per row. The writer emits tokens in call
 * order, so each key must be followed by its value and each start by its end.
 */
#include "http/support_reports_json.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace reportsvc {

std::string supportReportsJSON(const std::vector<ReportListing>& rows, std::int64_t page,
                               std::int64_t perPage, bool more, const std::string& urlBase) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> json(buffer);
  auto text = [&](const char* key, const std::string& value) {
    json.Key(key);
    // The explicit length keeps a value with a NUL byte inside from being cut short there.
    json.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
  };
  auto integer = [&](const char* key, std::int64_t value) {
    json.Key(key);
    json.Int64(value);
  };
  json.StartObject();
  integer("page", page);
  integer("per_page", perPage);
  json.Key("more");
  json.Bool(more);
  json.Key("reports");
  json.StartArray();
  for (const ReportListing& row : rows) {
    json.StartObject();
    text("id", row.Meta.ID);
    integer("created_ms", row.Meta.CreatedMs);
    integer("updated_ms", row.Meta.UpdatedMs);
    text("client_address", row.ClientAddress);
    text("player_ip", row.PlayerIP);
    integer("targets", row.Targets);
    integer("failed_targets", row.FailedTargets);
    text("player_network", row.PlayerNetwork);
    // The key is written even for a row without such targets, which then gets an empty array.
    json.Key("failing_targets");
    json.StartArray();
    for (const std::string& target : row.FailingTargets)
      json.String(target.data(), static_cast<rapidjson::SizeType>(target.size()));
    json.EndArray();
    json.Key("lagging_targets");
    json.StartArray();
    for (const std::string& target : row.LaggingTargets)
      json.String(target.data(), static_cast<rapidjson::SizeType>(target.size()));
    json.EndArray();
    // urlBase is joined as it stands, so it must not end in a slash.
    text("url", urlBase + "/r/" + row.Token);
    json.EndObject();
  }
  json.EndArray();
  json.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace reportsvc
