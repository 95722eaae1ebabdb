// Reports in PostgreSQL, for several service instances behind a load
// balancer: every rule (uniqueness, atomic replacement) lives in the database,
// none in this process, so any instance may serve any call.
#include <poll.h>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <pqxx/pqxx>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include "processors.h"
#include "storage/document_compression.h"
#include "storage/identifiers.h"
#include "storage/report_search.h"
#include "storage/route_hops_text.h"
#include "storage/schema.h"
#include "storage/storage.h"
#include "storage/write_groups.h"

namespace reportsvc {

namespace {

// Time limits, so a stalled or frozen server fails calls within seconds
// rather than holding the service's threads: a statement (enforced by the
// server), connecting (by libpq), and waiting for a free pool connection.
constexpr int kStatementTimeoutMs = 5000;
constexpr int kConnectTimeoutSeconds = 5;
constexpr auto kConnectionWait = std::chrono::seconds(5);

std::string withConnectTimeout(const std::string& url) {
  if (url.find("connect_timeout=") != std::string::npos) return url;
  return url + (url.find('?') == std::string::npos ? "?" : "&") +
         "connect_timeout=" + std::to_string(kConnectTimeoutSeconds);
}

// Any constant all instances agree on: it serialises the migrations when
// several instances start against one database at once (CREATE TABLE IF NOT
// EXISTS alone races on the system catalogue).
constexpr std::int64_t kSchemaLock = 0x51756f7276656c31;

#define REPORT_COLUMNS "id, token, client_address, created_ms, updated_ms, document, document_lz4"
#define SUMMARY_COLUMNS                                                                    \
  "report_id, created_ms, host, port, player, icmp_ok, tcp_ok, udp_ok, end_ip, end_host, " \
  "icmp_ran, tcp_ran, udp_ran, route_hops, quality_kind, loss_from_ip"

// Prepared once per connection: each call is then one round trip that sends
// only its values.
struct PreparedStatement {
  const char* Name;
  const char* SQL;
};
const PreparedStatement kStatements[] = {
    {"summaries_since", "SELECT " SUMMARY_COLUMNS " FROM target_summaries WHERE created_ms >= $1"},
    {"target_since", "SELECT " SUMMARY_COLUMNS
                     " FROM target_summaries WHERE host = $1 AND port = $2 AND created_ms >= $3"},
    {"target_outcomes",
     "SELECT report_id, created_ms, player, icmp_ok, tcp_ok, udp_ok, icmp_ran, tcp_ran, udp_ran,"
     " quality_kind, loss_from_ip FROM target_summaries WHERE host = $1 AND port = $2 AND "
     "created_ms >= $3"},
    {"by_id", "SELECT " REPORT_COLUMNS " FROM reports WHERE id = $1"},
    {"replace_reports",
     "SELECT replace_reports($1::TEXT[], $2::BYTEA, $3::INTEGER[], $4::BOOLEAN[], $5::BIGINT[], "
     "$6::BYTEA, $7::INTEGER[], $8::TEXT[])"},
    // A new report and its summary rows in one statement; the rows come as
    // replace_report reads them.
    {"create_report",
     "WITH report AS (INSERT INTO reports (id, token, key_hash, document, document_lz4, "
     "client_address, created_ms, updated_ms, client_network, summary_digests) "
     "VALUES ($1, $2, $3, $4, $10, $5, $6, $6, $7, $9) "
     "ON CONFLICT DO NOTHING RETURNING id, client_address), "
     "summaries AS (INSERT INTO target_summaries (report_id, position, created_ms, host, port, "
     "player, icmp_ok, tcp_ok, udp_ok, end_ip, end_host, icmp_ran, tcp_ran, udp_ran, route_hops, "
     "quality_kind, loss_from_ip) "
     "SELECT report.id, v.position, $6, v.host, v.port, coalesce(v.player, report.client_address), "
     "v.icmp_ok, v.tcp_ok, v.udp_ok, v.end_ip, v.end_host, v.icmp_ran, v.tcp_ran, v.udp_ran, "
     "v.route_hops, coalesce(v.quality_kind, ''), coalesce(v.loss_from_ip, '') "
     "FROM report, json_to_recordset($8) AS v (position INTEGER, host TEXT, "
     "port BIGINT, player TEXT, icmp_ok BOOLEAN, tcp_ok BOOLEAN, udp_ok BOOLEAN, end_ip TEXT, "
     "end_host TEXT, icmp_ran BOOLEAN, tcp_ran BOOLEAN, udp_ran BOOLEAN, route_hops TEXT, "
     "quality_kind TEXT, loss_from_ip TEXT)) "
     "SELECT count(*) FROM report"},
    {"by_token", "SELECT " REPORT_COLUMNS " FROM reports WHERE token = $1"},
    {"latest", "SELECT " REPORT_COLUMNS " FROM reports ORDER BY created_ms DESC, id LIMIT $1"},
    {"id_of_key", "SELECT id FROM reports WHERE key_hash = $1"},
    // Of instances racing for one claim, the server lets one insert or
    // replace the expired row; the others find it held and change nothing.
    {"claim_return_trace",
     "INSERT INTO return_trace_claims AS held (network, host, port, expires_ms) "
     "VALUES ($1, $2, $3, $5) ON CONFLICT (network, host, port) DO UPDATE "
     "SET expires_ms = EXCLUDED.expires_ms WHERE held.expires_ms <= $4 RETURNING 1"},
    {"store_return_route",
     "INSERT INTO return_routes (report_id, host, port, address, traced_ms, trace, error) "
     "SELECT $1, $2, $3, $4, $5, $6, $7 WHERE EXISTS (SELECT 1 FROM reports WHERE id = $1) "
     "ON CONFLICT (report_id, host, port) DO UPDATE SET address = EXCLUDED.address, "
     "traced_ms = EXCLUDED.traced_ms, trace = EXCLUDED.trace, error = EXCLUDED.error "
     "RETURNING 1"},
    {"return_routes",
     "SELECT report_id, host, port, address, traced_ms, trace, error FROM return_routes "
     "WHERE report_id = $1 ORDER BY host, port"},
};
#undef REPORT_COLUMNS
#undef SUMMARY_COLUMNS

// Summary rows as the JSON array that replace_report and create_report read
// with json_to_recordset: the position in the array is the row's position, and an
// empty player is null, which stands for the report's client address. Beside
// it, per row, the first 32 hex digits of the SHA-256 of the row's JSON text:
// replace_report writes only the rows whose digest changed. A collision
// resistant digest, since both versions of a row come from the client.
struct SummaryRows {
  std::string JSON;
  std::string Digests;
};

SummaryRows summaryRowsOf(std::span<const TargetSummary> rows) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> json(buffer);
  auto text = [&](const char* name, std::string_view value) {
    json.Key(name);
    json.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
  };
  auto flag = [&](const char* name, bool value) {
    json.Key(name);
    json.Bool(value);
  };
  json.StartArray();
  std::string digests;
  digests.reserve(rows.size() * 32);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const TargetSummary& row = rows[i];
    const std::size_t start = buffer.GetSize() + (i > 0 ? 1 : 0);  // past the comma
    json.StartObject();
    json.Key("position");
    json.Uint64(i);
    text("host", row.Host);
    json.Key("port");
    json.Int64(row.Port);
    json.Key("player");
    if (row.Player.empty())
      json.Null();
    else
      json.String(row.Player.data(), static_cast<rapidjson::SizeType>(row.Player.size()));
    flag("icmp_ok", row.ICMPOK);
    flag("tcp_ok", row.TCPOK);
    flag("udp_ok", row.UDPOK);
    text("end_ip", row.EndIP);
    text("end_host", row.EndHost);
    flag("icmp_ran", row.ICMPRan);
    flag("tcp_ran", row.TCPRan);
    flag("udp_ran", row.UDPRan);
    text("route_hops", joinRouteHops(row.RouteHops));
    text("quality_kind", row.QualityKind);
    text("loss_from_ip", row.LossFromIP);
    json.EndObject();
    digests += std::string_view(sha256Hex(std::string_view(buffer.GetString() + start,
                                                           buffer.GetSize() - start)))
                   .substr(0, 32);
  }
  json.EndArray();
  return {std::string(buffer.GetString(), buffer.GetSize()), std::move(digests)};
}

// The one place that reads a result row by column position: the fields are
// given in the order of the statement's columns.
template <class... Fields>
void readColumns(const pqxx::row& row, Fields&... fields) {
  pqxx::row::size_type index = 0;
  ((fields = row[index++].as<Fields>()), ...);
}

// A stored document is its text, or its compressed form when that was
// smaller (document_compression.h); exactly one of the two columns is set.
std::string readDocument(const pqxx::field& text, const pqxx::field& compressed) {
  if (compressed.is_null()) return text.as<std::string>();
  const pqxx::binarystring bytes(compressed);
  auto expanded =
      expandDocument(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!expanded) throw std::runtime_error("a stored report's compressed document is damaged");
  return std::move(*expanded);
}

// A row of REPORT_COLUMNS: the document's two columns come last.
StoredReport readReportRow(const pqxx::row& row) {
  StoredReport r;
  readColumns(row, r.ID, r.Token, r.ClientAddress, r.CreatedMs, r.UpdatedMs);
  r.Document = readDocument(row[5], row[6]);
  return r;
}

// Calls send with a document's two parameters: its compressed form as a
// binary value and no text when that is smaller, else the text alone. The
// server keeps the compressed form in the row as it comes.
template <class Send>
auto withDocument(std::string_view document, Send&& send) {
  const DocumentToStore stored(document);
  if (stored.Compressed)
    return send(nullptr, pqxx::binarystring(stored.Compressed->data(), stored.Compressed->size()));
  return send(std::string(document), nullptr);
}

// An array value as PostgreSQL reads it, one element per item: each one
// quoted, with '"' and '\\' escaped, so any text stays one element.
template <class Items, class Element>
std::string arrayLiteral(const Items& items, Element element) {
  std::string literal = "{";
  for (const auto& item : items) {
    if (literal.size() > 1) literal += ',';
    literal += '"';
    const auto& value = element(item);
    for (char c : std::string_view(value)) {
      if (c == '"' || c == '\\') literal += '\\';
      literal += c;
    }
    literal += '"';
  }
  literal += '}';
  return literal;
}

// A boolean[] as the server writes it ("{t,f}") -> its elements; nullopt for
// anything else (a NULL element among them).
std::optional<std::vector<bool>> readBooleans(std::string_view text) {
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return std::nullopt;
  std::vector<bool> values;
  text = text.substr(1, text.size() - 2);
  while (!text.empty()) {
    const std::string_view element = text.substr(0, text.find(','));
    if (element != "t" && element != "f") return std::nullopt;
    values.push_back(element == "t");
    text.remove_prefix(std::min(text.size(), element.size() + 1));
  }
  return values;
}

TargetSummary readSummaryRow(const pqxx::row& row) {
  TargetSummary r;
  std::string hops;
  readColumns(row, r.ReportID, r.CreatedMs, r.Host, r.Port, r.Player, r.ICMPOK, r.TCPOK, r.UDPOK,
              r.EndIP, r.EndHost, r.ICMPRan, r.TCPRan, r.UDPRan, hops, r.QualityKind, r.LossFromIP);
  r.RouteHops = splitRouteHops(hops);
  return r;
}

// A row of the target_outcomes statement, which chose the target.
TargetSummary readOutcomeRow(const pqxx::row& row, std::string_view host, std::int64_t port) {
  TargetSummary r;
  readColumns(row, r.ReportID, r.CreatedMs, r.Player, r.ICMPOK, r.TCPOK, r.UDPOK, r.ICMPRan,
              r.TCPRan, r.UDPRan, r.QualityKind, r.LossFromIP);
  r.Host = host;
  r.Port = port;
  return r;
}

// Every row of result, each read by readRow.
template <class ReadRow = TargetSummary (*)(const pqxx::row&)>
std::vector<TargetSummary> summaryRows(const pqxx::result& result,
                                       ReadRow readRow = &readSummaryRow) {
  std::vector<TargetSummary> rows;
  rows.reserve(result.size());
  for (const auto& row : result) rows.push_back(readRow(row));
  return rows;
}

// An idle connection has nothing to read; something to read there (end of
// stream, or the server's notice that it is shutting down) means the server
// closed it, so it must not carry the next call.
bool idleAndAnswering(const pqxx::connection& connection) {
  pollfd p{connection.sock(), POLLIN, 0};
  return p.fd >= 0 && poll(&p, 1, 0) == 0;
}

// Groups of updates written at once, each on a connection of its own. One
// at a time gathers the most updates per commit, which is what pays where
// the processors are few (on 2 cores one group took 0.68 of SQLite's
// updates a second, four 0.56); with more processors the server works on
// several groups at once (on 15 cores four took 0.94, one 0.50). Never more
// than a quarter of the pool, which reads and creates share.
std::size_t concurrentUpdateGroups(std::size_t connections) {
  return std::clamp<std::size_t>(usableProcessors() / 4, 1,
                                 std::max<std::size_t>(connections / 4, 1));
}

class ConnectionPool {
 public:
  // A libpqxx connection serves one thread at a time, so calls borrow one
  // from a pool: threads of one instance query in parallel, and the bound
  // keeps several instances under the server's connection limit.
  ConnectionPool(const std::string& url, std::size_t bound)
      : url_(withConnectTimeout(url)), bound_(std::max<std::size_t>(bound, 1)) {}

  // An idle connection, or a new one while fewer than the bound exist;
  // waits for one to come back otherwise. Throws what connecting throws.
  std::unique_ptr<pqxx::connection> acquire() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      if (!available_.wait_for(lock, kConnectionWait,
                               [&] { return !idle_.empty() || open_ < bound_; }))
        throw std::runtime_error("no database connection came free within " +
                                 std::to_string(kConnectionWait.count()) + " s");
      if (idle_.empty()) break;
      auto connection = std::move(idle_.back());
      idle_.pop_back();
      if (idleAndAnswering(*connection)) return connection;
      --open_;
    }
    ++open_;
    lock.unlock();
    try {
      auto connection = std::make_unique<pqxx::connection>(url_);
      // Documents are UTF-8 whatever the database's default says.
      connection->set_client_encoding("UTF8");
      connection->set_variable("statement_timeout", std::to_string(kStatementTimeoutMs));
      for (const auto& statement : kStatements) connection->prepare(statement.Name, statement.SQL);
      return connection;
    } catch (...) {
      giveBack(nullptr);
      throw;
    }
  }

  // Returns a connection after a call; nullptr when it was broken or is
  // no longer trusted.
  void giveBack(std::unique_ptr<pqxx::connection> connection) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (connection)
        idle_.push_back(std::move(connection));
      else
        --open_;
    }
    available_.notify_one();
  }

  // After one connection broke the others likely did too (a server restart):
  // close the idle ones so the next calls connect afresh.
  void dropIdle() {
    std::vector<std::unique_ptr<pqxx::connection>> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      dropped.swap(idle_);
      open_ -= dropped.size();
    }
    available_.notify_all();
  }

 private:
  const std::string url_;
  const std::size_t bound_;
  std::mutex mutex_;
  std::condition_variable available_;
  std::vector<std::unique_ptr<pqxx::connection>> idle_;
  std::size_t open_ = 0;  // idle plus borrowed
};

// Gives the connection back to the pool on every way out of a call.
class Lease {
 public:
  explicit Lease(ConnectionPool& pool) : pool_(pool) {}
  ~Lease() {
    if (held_) pool_.giveBack(std::move(connection_));
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  pqxx::connection& open() {
    connection_ = pool_.acquire();
    held_ = true;
    return *connection_;
  }
  void discard() { connection_.reset(); }
  bool usable() const { return connection_ && connection_->is_open(); }

 private:
  ConnectionPool& pool_;
  std::unique_ptr<pqxx::connection> connection_;
  bool held_ = false;  // a place in the pool is ours, with or without a connection
};

class PostgresStorage final : public Storage {
  // Every call is one statement or one batch of statements sent as one
  // query, and PostgreSQL runs it outside BEGIN as a transaction of its
  // own: one round trip instead of three or more.
  using Statement = pqxx::nontransaction;

 public:
  PostgresStorage(const std::string& url, std::size_t connections)
      : pool_(url, connections), updates_(concurrentUpdateGroups(connections)) {}

  // Refuses a database whose encoding cannot hold every UTF-8 text: there
  // only some reports would fail to store, depending on their characters.
  Error makeSchema(std::span<const Migration> migrations) {
    auto encoding = transact<std::string>("reading the database encoding", [](Statement& tx) {
      return tx.exec1("SELECT current_setting('server_encoding')")[0].as<std::string>();
    });
    if (encoding.Err) return encoding.Err;
    if (encoding.Value != "UTF8" && encoding.Value != "SQL_ASCII")
      return Error::make(ErrorKind::Internal,
                         "PostgreSQL storage: the database's encoding is " + encoding.Value +
                             "; reports need a UTF8 database (createdb --encoding=UTF8 "
                             "--template=template0)");
    const std::int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
    // All in one transaction: a failed migration leaves the schema as it was.
    return transact<bool, pqxx::work>(
               "bringing the schema up to date",
               [&](pqxx::work& tx) {
                 tx.exec("SET LOCAL client_min_messages = warning");
                 tx.exec_params("SELECT pg_advisory_xact_lock($1)", kSchemaLock);
                 tx.exec(
                     "CREATE TABLE IF NOT EXISTS schema_version ("
                     " version INTEGER PRIMARY KEY, applied_ms BIGINT NOT NULL)");
                 std::int64_t applied = 0;
                 readColumns(tx.exec1("SELECT coalesce(max(version), 0) FROM schema_version"),
                             applied);
                 auto plan = migrationsToRun(static_cast<int>(applied), migrations);
                 if (plan.Err) throw std::runtime_error(plan.Err.text());
                 for (const Migration& migration : plan.Value) {
                   tx.exec(migration.PostgreSQL);
                   tx.exec_params("INSERT INTO schema_version VALUES ($1, $2)", migration.Version,
                                  nowMs);
                 }
                 return true;
               })
        .Err;
  }

  // A report and its summary rows in one statement, so one round trip. A
  // statement runs on one snapshot, which is safe here: nothing else writes
  // summary rows of a report that does not exist yet. A clash on any unique
  // column writes nothing (the summaries hang off the report's own insert)
  // and is no error. The document and the rows go as parameters, never
  // through the SQL parser.
  Result<CreateOutcome> create(const NewReport& report) override {
    const SummaryRows summaries = summaryRowsOf(report.Targets);
    return withDocument(report.Document, [&](const auto& text, const auto& compressed) {
      return transact<CreateOutcome>("storing a new report", [&](Statement& tx) {
        const pqxx::row created = tx.exec_prepared1(
            "create_report", report.ID, report.Token, report.KeyHash, text, report.ClientAddress,
            report.CreatedMs, report.ClientNetwork, summaries.JSON, summaries.Digests, compressed);
        return created[0].as<long>() == 1 ? CreateOutcome::Created : CreateOutcome::Duplicate;
      });
    });
  }

  // Updates that arrive while others are being written wait and go
  // together, in one statement of the schema's replace_reports, so they
  // share one round trip, one transaction and its commit; a few groups are
  // written at once on their own connections. The document goes compressed
  // when that is smaller, and as a parameter, never through the SQL parser.
  Result<bool> update(std::string_view keyHash, std::string_view document, std::int64_t nowMs,
                      std::span<const TargetSummary> targets) override {
    PendingUpdate mine{keyHash, DocumentToStore(document), nowMs, summaryRowsOf(targets), {}};
    updates_.join(mine, [this](const std::vector<PendingUpdate*>& group) { writeUpdates(group); });
    return std::move(mine.Outcome);
  }

  Result<std::vector<TargetSummary>> targetsCreatedSince(std::int64_t sinceMs) override {
    return transact<std::vector<TargetSummary>>("reading target summaries", [&](Statement& tx) {
      return summaryRows(tx.exec_prepared("summaries_since", sinceMs));
    });
  }

  Result<std::vector<TargetSummary>> targetCreatedSince(std::string_view host, std::int64_t port,
                                                        std::int64_t sinceMs) override {
    return transact<std::vector<TargetSummary>>("reading a target's summaries", [&](Statement& tx) {
      return summaryRows(tx.exec_prepared("target_since", std::string(host), port, sinceMs));
    });
  }

  Result<std::vector<TargetSummary>> targetOutcomesSince(std::string_view host, std::int64_t port,
                                                         std::int64_t sinceMs) override {
    return transact<std::vector<TargetSummary>>("reading a target's outcomes", [&](Statement& tx) {
      return summaryRows(tx.exec_prepared("target_outcomes", std::string(host), port, sinceMs),
                         [&](const pqxx::row& row) { return readOutcomeRow(row, host, port); });
    });
  }

  Result<std::optional<StoredReport>> findByToken(std::string_view token) override {
    return findOne("by_token", token);
  }

  Result<std::optional<StoredReport>> findByID(std::string_view id) override {
    return findOne("by_id", id);
  }

  Result<std::vector<StoredReport>> latest(std::size_t limit) override {
    auto bounded = static_cast<std::int64_t>(
        std::min<std::size_t>(limit, std::numeric_limits<std::int64_t>::max()));
    return transact<std::vector<StoredReport>>("listing the latest reports", [&](Statement& tx) {
      auto result = tx.exec_prepared("latest", bounded);
      std::vector<StoredReport> reports;
      reports.reserve(result.size());
      for (const auto& row : result) reports.push_back(readReportRow(row));
      return reports;
    });
  }

  // The values go as text parameters of unnamed type, so the server reads
  // each as its column's type.
  Result<std::vector<StoredReport>> search(const ReportSearch& filters) override {
    const SearchQuery query = searchQuery(
        filters,
        "r.id, r.token, r.client_address, r.created_ms, r.updated_ms, r.document, r.document_lz4",
        true);
    std::vector<std::string> values;
    for (const auto& parameter : query.Parameters) {
      if (const auto* text = std::get_if<std::string>(&parameter)) {
        values.push_back(*text);
      } else {
        values.push_back(std::to_string(std::get<std::int64_t>(parameter)));
      }
    }
    return transact<std::vector<StoredReport>>("searching reports", [&](Statement& tx) {
      auto result = tx.exec_params(query.SQL, pqxx::prepare::make_dynamic_params(values));
      std::vector<StoredReport> reports;
      reports.reserve(result.size());
      for (const auto& row : result) reports.push_back(readReportRow(row));
      return reports;
    });
  }

  // Both deletes as one batch, one transaction; the count is the last
  // statement's.
  Result<std::int64_t> deleteCreatedBefore(std::int64_t cutoffMs) override {
    return transact<std::int64_t>("deleting old reports", [&](Statement& tx) {
      const std::string cutoff = std::to_string(cutoffMs);
      return static_cast<std::int64_t>(
          tx.exec("DELETE FROM return_routes WHERE traced_ms < " + cutoff +
                  " OR report_id IN (SELECT id FROM reports WHERE created_ms < " + cutoff +
                  "); DELETE FROM return_trace_claims WHERE expires_ms < " + cutoff +
                  "; DELETE FROM target_summaries WHERE created_ms < " + cutoff +
                  "; DELETE FROM reports WHERE created_ms < " + cutoff)
              .affected_rows());
    });
  }

  Result<std::string> reportIDOfKey(std::string_view keyHash) override {
    return transact<std::string>("reading the report of a key", [&](Statement& tx) {
      auto result = tx.exec_prepared("id_of_key", std::string(keyHash));
      return result.empty() ? std::string() : result[0][0].as<std::string>();
    });
  }

  Result<bool> claimReturnTrace(std::string_view network, std::string_view host, std::int64_t port,
                                std::int64_t nowMs, std::int64_t untilMs) override {
    return transact<bool>("claiming a return trace", [&](Statement& tx) {
      return !tx.exec_prepared("claim_return_trace", std::string(network), std::string(host), port,
                               nowMs, untilMs)
                  .empty();
    });
  }

  Result<bool> storeReturnRoute(const StoredReturnRoute& route) override {
    return transact<bool>("storing a return route", [&](Statement& tx) {
      return !tx.exec_prepared("store_return_route", route.ReportID, route.Host, route.Port,
                               route.Address, route.TracedMs, route.Trace, route.Error)
                  .empty();
    });
  }

  Result<std::vector<StoredReturnRoute>> returnRoutes(std::string_view reportID) override {
    return transact<std::vector<StoredReturnRoute>>("reading return routes", [&](Statement& tx) {
      std::vector<StoredReturnRoute> routes;
      for (const auto& row : tx.exec_prepared("return_routes", std::string(reportID))) {
        StoredReturnRoute r;
        readColumns(row, r.ReportID, r.Host, r.Port, r.Address, r.TracedMs, r.Trace, r.Error);
        routes.push_back(std::move(r));
      }
      return routes;
    });
  }

  Error ping() override {
    return transact<bool>("reaching the database",
                          [](Statement& tx) {
                            tx.exec("SELECT 1");
                            return true;
                          })
        .Err;
  }

 private:
  Result<std::optional<StoredReport>> findOne(const char* statement, std::string_view value) {
    return transact<std::optional<StoredReport>>(
        "reading a report", [&](Statement& tx) -> std::optional<StoredReport> {
          auto result = tx.exec_prepared(statement, std::string(value));
          if (result.empty()) return std::nullopt;
          return readReportRow(result[0]);
        });
  }

  // Runs work on a borrowed connection and turns every exception into an
  // Error. A connection that broke is dropped with the idle ones (after a
  // server restart they are all gone), so the next call connects afresh.
  // No call is repeated here: a statement cut off may have been applied.
  template <class T, class Tx = Statement, class Work>
  Result<T> transact(const char* what, Work work) {
    Lease lease(pool_);
    try {
      Tx tx(lease.open());
      T value = work(tx);
      tx.commit();
      return {std::move(value), Error::none()};
    } catch (const pqxx::in_doubt_error& e) {
      lease.discard();
      return failed<T>(what, std::string("the commit's outcome is unknown: ") + e.what());
    } catch (const pqxx::broken_connection& e) {
      lease.discard();
      pool_.dropIdle();
      return failed<T>(what, e.what());
    } catch (const std::exception& e) {
      if (!lease.usable()) lease.discard();
      return failed<T>(what, e.what());
    }
  }

  // An update waiting for its group: what it writes, and how it went.
  struct PendingUpdate {
    std::string_view KeyHash;
    DocumentToStore Document;
    std::int64_t NowMs = 0;
    SummaryRows Summaries;
    Result<bool> Outcome;
  };

  // Writes a group and sets each update's outcome. In the order of their
  // key hashes, so two groups written at once lock their reports in the same
  // order and never wait on each other in a cycle; updates of one report
  // keep the order they came in. When the statement fails with an error one
  // of the updates may have caused (bad data, a constraint, a deadlock, an
  // error raised in the server), nothing of it was applied: each update is
  // then written alone, so one cannot fail the others.
  void writeUpdates(const std::vector<PendingUpdate*>& group) {
    std::vector<PendingUpdate*> ordered(group);
    std::stable_sort(
        ordered.begin(), ordered.end(),
        [](const PendingUpdate* a, const PendingUpdate* b) { return a->KeyHash < b->KeyHash; });
    std::string state;
    Result<std::vector<bool>> replaced = replaceReports(ordered, state);
    if (replaced.Err && ordered.size() > 1 && causedByOneUpdate(state)) {
      for (PendingUpdate* update : ordered) {
        Result<std::vector<bool>> alone = replaceReports({update}, state);
        update->Outcome = {!alone.Err && alone.Value.front(), alone.Err};
      }
      return;
    }
    for (std::size_t i = 0; i < ordered.size(); ++i)
      ordered[i]->Outcome = {!replaced.Err && replaced.Value[i], replaced.Err};
  }

  // SQLSTATE classes of errors that come from what one update carries: data
  // exceptions, integrity constraints, transaction rollbacks (a deadlock),
  // and errors raised by a function or trigger in the server.
  static bool causedByOneUpdate(std::string_view state) {
    const std::string_view cls = state.substr(0, 2);
    return cls == "22" || cls == "23" || cls == "40" || cls == "P0";
  }

  // One statement for the updates; per update, whether its report was found.
  // state gets the SQLSTATE of a failure the server reported.
  Result<std::vector<bool>> replaceReports(const std::vector<PendingUpdate*>& updates,
                                           std::string& state) {
    std::string documents, targets;
    for (const PendingUpdate* update : updates) {
      documents += update->Document.bytes();
      targets += update->Summaries.JSON;
    }
    auto lengths = [&](auto length) {
      return arrayLiteral(updates,
                          [&](const PendingUpdate* u) { return std::to_string(length(u)); });
    };
    state.clear();
    return transact<std::vector<bool>>("replacing reports", [&](Statement& tx) {
      try {
        const pqxx::row row = tx.exec_prepared1(
            "replace_reports",
            arrayLiteral(updates, [](const PendingUpdate* u) { return u->KeyHash; }),
            pqxx::binarystring(documents.data(), documents.size()),
            lengths([](const PendingUpdate* u) { return u->Document.bytes().size(); }),
            arrayLiteral(updates,
                         [](const PendingUpdate* u) { return u->Document.Compressed ? "t" : "f"; }),
            lengths([](const PendingUpdate* u) { return u->NowMs; }),
            pqxx::binarystring(targets.data(), targets.size()),
            lengths([](const PendingUpdate* u) { return u->Summaries.JSON.size(); }),
            arrayLiteral(updates, [](const PendingUpdate* u) { return u->Summaries.Digests; }));
        std::optional<std::vector<bool>> found = readBooleans(row[0].c_str());
        if (!found || found->size() != updates.size())
          throw std::runtime_error("replace_reports answered " + std::string(row[0].c_str()) +
                                   " for " + std::to_string(updates.size()) + " updates");
        return std::move(*found);
      } catch (const pqxx::sql_error& e) {
        state = e.sqlstate();
        throw;
      }
    });
  }

  template <class T>
  static Result<T> failed(const char* what, const std::string& detail) {
    // One line for the log: the server's messages span several.
    std::string text = std::string("PostgreSQL storage: ") + what + ": ";
    bool space = true;
    for (char c : detail) {
      bool blank = c == '\n' || c == '\r' || c == '\t' || c == ' ';
      if (blank && !space) text += ' ';
      if (!blank) text += c;
      space = blank;
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return {T{}, Error::make(ErrorKind::Internal, std::move(text))};
  }

  ConnectionPool pool_;
  WriteGroups<PendingUpdate> updates_;
};

}  // namespace

Result<std::unique_ptr<Storage>> openPostgresStorage(const std::string& url,
                                                     std::span<const Migration> migrations,
                                                     std::size_t connections) {
  auto storage = std::make_unique<PostgresStorage>(url, connections);
  if (Error err = storage->makeSchema(migrations)) return {nullptr, err};
  return {std::move(storage), Error::none()};
}

}  // namespace reportsvc
