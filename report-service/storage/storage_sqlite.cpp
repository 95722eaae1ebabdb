// The embedded storage: one SQLite file in WAL mode. Each write (the report
// and its target summaries together) is whole in one transaction, which the
// writes made at the same moment share (group commit): a crash leaves the
// previous or the new document whole, never a mix, and a write is on the
// disk before its call returns. Reads run on connections of their own
// (sqlite_read_pool.h), each read one statement and so one read
// transaction: it sees the last commit whole and never waits for the next.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "storage/document_compression.h"
#include "storage/report_search.h"
#include "storage/route_hops_text.h"
#include "storage/schema.h"
#include "storage/sqlite_handles.h"
#include "storage/sqlite_read_pool.h"
#include "storage/sqlite_storage.h"
#include "storage/storage.h"
#include "storage/write_groups.h"

namespace reportsvc {
namespace {

// Summary rows go in by multi-row inserts of at most this many rows (64 x
// 15 values stays far below SQLite's limit on bound values).
constexpr std::size_t kRowsPerInsert = 64;
constexpr int kSummaryColumnCount = 17;

const char kColumns[] = "id, token, document, client_address, created_ms, updated_ms";

using sqlite::Connection;
using sqlite::Statement;
using sqlite::Use;

void bindText(sqlite3_stmt* statement, int index, std::string_view text) {
  sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

// The one place that reads a result row by column position: the fields are
// given in the order of the statement's columns.
void readColumn(sqlite3_stmt* statement, int index, std::string& field) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, index));
  field.assign(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(statement, index)));
}
void readColumn(sqlite3_stmt* statement, int index, std::int64_t& field) {
  field = sqlite3_column_int64(statement, index);
}
void readColumn(sqlite3_stmt* statement, int index, bool& field) {
  field = sqlite3_column_int64(statement, index) != 0;
}
template <class... Fields>
void readColumns(sqlite3_stmt* statement, Fields&... fields) {
  int index = 0;
  (readColumn(statement, index++, fields), ...);
}

// Binds a document as the writes store it: compressed when that is smaller.
void bindDocument(sqlite3_stmt* statement, int index, const DocumentToStore& document) {
  if (document.Compressed)
    sqlite3_bind_blob64(statement, index, document.Compressed->data(), document.Compressed->size(),
                        SQLITE_STATIC);
  else
    bindText(statement, index, document.Text);
}

// False when the stored document is a compressed form that does not expand:
// the file was damaged, and the row must not pass for a report.
bool readReportRow(sqlite3_stmt* statement, StoredReport& r) {
  // The type before the read: reading a value as text may change it.
  const bool compressed = sqlite3_column_type(statement, 2) == SQLITE_BLOB;
  readColumns(statement, r.ID, r.Token, r.Document, r.ClientAddress, r.CreatedMs, r.UpdatedMs);
  if (!compressed) return true;
  auto text = expandDocument(r.Document);
  if (!text) return false;
  r.Document = std::move(*text);
  return true;
}

Error damagedDocument() {
  return Error::make(ErrorKind::Internal,
                     "SQLite storage: a stored report's compressed document is damaged");
}

const char kSummaryColumns[] =
    "report_id, created_ms, host, port, player, icmp_ok, tcp_ok, udp_ok, end_ip, end_host, "
    "icmp_ran, tcp_ran, udp_ran, route_hops, quality_kind, loss_from_ip";
// What the comparison across players reads of a target's rows.
const char kOutcomeColumns[] =
    "report_id, created_ms, player, icmp_ok, tcp_ok, udp_ok, icmp_ran, tcp_ran, udp_ran, "
    "quality_kind, loss_from_ip";

const char kReturnRouteColumns[] = "report_id, host, port, address, traced_ms, trace, error";

// The statements every read connection prepares, by their place in
// readStatements().
enum ReadStatement : std::size_t {
  kByToken,
  kByID,
  kLatest,
  kSummariesSince,
  kTargetSince,
  kTargetOutcomes,
  kPing,
  kIDOfKey,
  kReturnRoutes,
};

std::vector<std::string> readStatements() {
  return {
      std::string("SELECT ") + kColumns + " FROM reports WHERE token = ?1",
      std::string("SELECT ") + kColumns + " FROM reports WHERE id = ?1",
      std::string("SELECT ") + kColumns + " FROM reports ORDER BY created_ms DESC, id LIMIT ?1",
      std::string("SELECT ") + kSummaryColumns + " FROM target_summaries WHERE created_ms >= ?1",
      std::string("SELECT ") + kSummaryColumns +
          " FROM target_summaries WHERE host = ?1 AND port = ?2 AND created_ms >= ?3",
      std::string("SELECT ") + kOutcomeColumns +
          " FROM target_summaries WHERE host = ?1 AND port = ?2 AND created_ms >= ?3",
      "SELECT count(*) FROM sqlite_master",
      "SELECT id FROM reports WHERE key_hash = ?1",
      std::string("SELECT ") + kReturnRouteColumns +
          " FROM return_routes WHERE report_id = ?1 ORDER BY host, port",
  };
}

Error failureOn(sqlite3* db, const char* what) {
  return Error::make(ErrorKind::Internal,
                     std::string("sqlite ") + what + ": " + sqlite3_errmsg(db));
}

TargetSummary readSummaryRow(sqlite3_stmt* statement) {
  TargetSummary r;
  std::string hops;
  readColumns(statement, r.ReportID, r.CreatedMs, r.Host, r.Port, r.Player, r.ICMPOK, r.TCPOK,
              r.UDPOK, r.EndIP, r.EndHost, r.ICMPRan, r.TCPRan, r.UDPRan, hops, r.QualityKind,
              r.LossFromIP);
  r.RouteHops = splitRouteHops(hops);
  return r;
}

// A row of kOutcomeColumns; the statement chose the target.
TargetSummary readOutcomeRow(sqlite3_stmt* statement, std::string_view host, std::int64_t port) {
  TargetSummary r;
  readColumns(statement, r.ReportID, r.CreatedMs, r.Player, r.ICMPOK, r.TCPOK, r.UDPOK, r.ICMPRan,
              r.TCPRan, r.UDPRan, r.QualityKind, r.LossFromIP);
  r.Host = host;
  r.Port = port;
  return r;
}

Error execute(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return Error::none();
  Error error = Error::make(ErrorKind::Internal, message ? message : sqlite3_errmsg(db));
  sqlite3_free(message);
  return error;
}

// Runs the migrations the file lacks, all in one transaction: a failure
// leaves the file as it was. BEGIN IMMEDIATE keeps a second process from
// migrating at the same time.
Error migrate(sqlite3* db, std::span<const Migration> known, std::int64_t nowMs) {
  if (Error error = execute(db, "BEGIN IMMEDIATE")) return error;
  bool committed = false;
  struct RollBack {
    sqlite3* Db;
    const bool& Committed;
    ~RollBack() {
      if (!Committed) sqlite3_exec(Db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  } rollBack{db, committed};
  if (Error error = execute(db,
                            "CREATE TABLE IF NOT EXISTS schema_version ("
                            " version INTEGER PRIMARY KEY, applied_ms INTEGER NOT NULL)"))
    return error;
  std::int64_t applied = 0;
  {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT coalesce(max(version), 0) FROM schema_version", -1, &raw,
                           nullptr) != SQLITE_OK)
      return Error::make(ErrorKind::Internal, sqlite3_errmsg(db));
    Statement statement(raw);
    if (sqlite3_step(raw) != SQLITE_ROW)
      return Error::make(ErrorKind::Internal, sqlite3_errmsg(db));
    readColumns(raw, applied);
  }
  auto plan = migrationsToRun(static_cast<int>(applied), known);
  if (plan.Err) return plan.Err;
  for (const Migration& migration : plan.Value) {
    if (Error error = execute(db, migration.SQLite))
      return Error::make(ErrorKind::Internal, "migration " + std::to_string(migration.Version) +
                                                  " (" + migration.What + "): " + error.text());
    if (Error error =
            execute(db, "INSERT INTO schema_version VALUES (" + std::to_string(migration.Version) +
                            ", " + std::to_string(nowMs) + ")"))
      return error;
  }
  if (Error error = execute(db, "COMMIT")) return error;
  committed = true;
  return Error::none();
}

class SQLiteStorage : public Storage {
 public:
  SQLiteStorage(Connection db, SQLiteHooks hooks) : db_(std::move(db)), hooks_(std::move(hooks)) {
    sqlite3_wal_hook(db_.get(), &SQLiteStorage::afterCommit, this);
  }

  // After the migrations, so the readers prepare against the final schema.
  // A database in memory exists on the writer's connection alone: its reads
  // stay there.
  Error openReaders(const std::string& path, std::size_t count) {
    const std::vector<std::string> statements = readStatements();
    auto pool = path == ":memory:" ? sqlite::ReadPool::onWriter(db_.get(), mutex_, statements)
                                   : sqlite::ReadPool::open(path, count, statements);
    if (pool.Err) return pool.Err;
    readers_ = std::move(pool.Value);
    return Error::none();
  }

  Error prepareAll() {
    struct {
      Statement* Slot;
      std::string SQL;
    } statements[] = {
        {&insert_,
         "INSERT INTO reports (id, key_hash, token, document, client_address, created_ms, "
         "updated_ms, client_network) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, ?7)"},
        {&update_,
         "UPDATE reports SET document = ?2, updated_ms = ?3 WHERE key_hash = ?1 "
         "RETURNING id, created_ms, client_address"},
        {&deleteSummaries_, "DELETE FROM target_summaries WHERE report_id = ?1 AND position >= ?2"},
        {&storedSummaries_, std::string("SELECT position, ") + kSummaryColumns +
                                " FROM target_summaries WHERE report_id = ?1 ORDER BY position"},
        {&deleteSummariesBefore_, "DELETE FROM target_summaries WHERE created_ms < ?1"},
        {&begin_, "BEGIN IMMEDIATE"},
        {&commit_, "COMMIT"},
        {&rollback_, "ROLLBACK"},
        {&savepoint_, "SAVEPOINT one_write"},
        {&releaseSavepoint_, "RELEASE one_write"},
        {&rollbackToSavepoint_, "ROLLBACK TO one_write"},
        {&deleteBefore_, "DELETE FROM reports WHERE created_ms < ?1"},
        // Before the reports: the routes of the reports that go, and any
        // traced before the cutoff whose report went already.
        {&deleteRoutesBefore_,
         "DELETE FROM return_routes WHERE traced_ms < ?1 OR report_id IN "
         "(SELECT id FROM reports WHERE created_ms < ?1)"},
        {&deleteClaimsBefore_, "DELETE FROM return_trace_claims WHERE expires_ms < ?1"},
        // Taken when there is none, or the one there expired; the writer is
        // one connection, so the statement alone decides.
        {&claim_,
         "INSERT INTO return_trace_claims (network, host, port, expires_ms) "
         "VALUES (?1, ?2, ?3, ?5) ON CONFLICT (network, host, port) DO UPDATE "
         "SET expires_ms = excluded.expires_ms WHERE return_trace_claims.expires_ms <= ?4"},
        {&storeRoute_,
         "INSERT OR REPLACE INTO return_routes (report_id, host, port, address, traced_ms, "
         "trace, error) SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7 "
         "WHERE EXISTS (SELECT 1 FROM reports WHERE id = ?1)"},
    };
    for (auto& [slot, sql] : statements) {
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v3(db_.get(), sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &statement,
                             nullptr) != SQLITE_OK)
        return failure("prepare");
      slot->reset(statement);
    }
    return Error::none();
  }

  Result<CreateOutcome> create(const NewReport& report) override {
    Result<CreateOutcome> result;
    // Compressed and joined before the commit's turn, so the one writer never
    // waits on it.
    const DocumentToStore document(report.Document);
    const std::vector<std::string> hops = joinedRouteHops(report.Targets);
    result.Err = inGroupCommit([&]() -> Error {
      {
        sqlite3_stmt* s = insert_.get();
        Use use(s);
        bindText(s, 1, report.ID);
        bindText(s, 2, report.KeyHash);
        bindText(s, 3, report.Token);
        bindDocument(s, 4, document);
        bindText(s, 5, report.ClientAddress);
        sqlite3_bind_int64(s, 6, report.CreatedMs);
        bindText(s, 7, report.ClientNetwork);
        if (sqlite3_step(s) != SQLITE_DONE) {
          const int code = sqlite3_extended_errcode(db_.get());
          if (code != SQLITE_CONSTRAINT_PRIMARYKEY && code != SQLITE_CONSTRAINT_UNIQUE)
            return failure("create");
          result.Value = CreateOutcome::Duplicate;
          return Error::none();
        }
      }
      if (!writeSummaries(report.ID, report.CreatedMs, report.ClientAddress, report.Targets, hops))
        return failure("create");
      result.Value = CreateOutcome::Created;
      return Error::none();
    });
    return result;
  }

  Result<bool> update(std::string_view keyHash, std::string_view document, std::int64_t nowMs,
                      std::span<const TargetSummary> targets) override {
    Result<bool> result;
    const DocumentToStore stored(document);  // made before the commit's turn, as above
    const std::vector<std::string> hops = joinedRouteHops(targets);
    result.Err = inGroupCommit([&]() -> Error {
      std::string id, clientAddress;
      std::int64_t createdMs = 0;
      {
        sqlite3_stmt* s = update_.get();
        Use use(s);
        bindText(s, 1, keyHash);
        bindDocument(s, 2, stored);
        sqlite3_bind_int64(s, 3, nowMs);
        int rc = sqlite3_step(s);
        if (rc == SQLITE_ROW) {
          readColumns(s, id, createdMs, clientAddress);
          rc = sqlite3_step(s);
        }
        if (rc != SQLITE_DONE) return failure("update");
      }
      if (id.empty()) return Error::none();  // no report has this key
      if (!writeSummaries(id, createdMs, clientAddress, targets, hops)) return failure("update");
      result.Value = true;
      return Error::none();
    });
    if (result.Err) result.Value = false;
    return result;
  }

  Result<std::vector<TargetSummary>> targetsCreatedSince(std::int64_t sinceMs) override {
    auto reader = readers_->lease();
    sqlite3_stmt* s = reader.statement(kSummariesSince);
    Use use(s);
    sqlite3_bind_int64(s, 1, sinceMs);
    return readRows(reader.db(), s, "summaries", &readSummaryRow);
  }

  Result<std::vector<TargetSummary>> targetCreatedSince(std::string_view host, std::int64_t port,
                                                        std::int64_t sinceMs) override {
    return targetRows(kTargetSince, host, port, sinceMs, "summaries of a target", &readSummaryRow);
  }

  Result<std::vector<TargetSummary>> targetOutcomesSince(std::string_view host, std::int64_t port,
                                                         std::int64_t sinceMs) override {
    return targetRows(kTargetOutcomes, host, port, sinceMs, "outcomes of a target",
                      [&](sqlite3_stmt* row) { return readOutcomeRow(row, host, port); });
  }

  Result<std::optional<StoredReport>> findByToken(std::string_view token) override {
    return findOne(kByToken, token);
  }

  Result<std::optional<StoredReport>> findByID(std::string_view id) override {
    return findOne(kByID, id);
  }

  Result<std::vector<StoredReport>> latest(std::size_t limit) override {
    auto reader = readers_->lease();
    sqlite3_stmt* s = reader.statement(kLatest);
    Use use(s);
    sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(limit));
    return readReports(reader.db(), s, "latest");
  }

  Result<std::vector<StoredReport>> search(const ReportSearch& filters) override {
    const SearchQuery query = searchQuery(
        filters, "r.id, r.token, r.document, r.client_address, r.created_ms, r.updated_ms", false);
    auto reader = readers_->lease();
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(reader.db(), query.SQL.c_str(), -1, &raw, nullptr) != SQLITE_OK)
      return {{}, failureOn(reader.db(), "search")};
    Statement statement(raw);
    for (std::size_t i = 0; i < query.Parameters.size(); ++i) {
      const int index = static_cast<int>(i + 1);
      if (const auto* text = std::get_if<std::string>(&query.Parameters[i])) {
        sqlite3_bind_text64(raw, index, text->data(), text->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      } else {
        sqlite3_bind_int64(raw, index, std::get<std::int64_t>(query.Parameters[i]));
      }
    }
    return readReports(reader.db(), raw, "search");
  }

  Result<std::int64_t> deleteCreatedBefore(std::int64_t cutoffMs) override {
    Result<std::int64_t> result;
    result.Err = inGroupCommit([&]() -> Error {
      for (sqlite3_stmt* s : {deleteRoutesBefore_.get(), deleteClaimsBefore_.get(),
                              deleteBefore_.get(), deleteSummariesBefore_.get()}) {
        Use use(s);
        sqlite3_bind_int64(s, 1, cutoffMs);
        if (sqlite3_step(s) != SQLITE_DONE) return failure("delete");
        if (s == deleteBefore_.get()) result.Value = sqlite3_changes64(db_.get());
      }
      return Error::none();
    });
    if (result.Err) result.Value = 0;
    return result;
  }

  Result<std::string> reportIDOfKey(std::string_view keyHash) override {
    Result<std::string> result;
    auto reader = readers_->lease();
    sqlite3_stmt* s = reader.statement(kIDOfKey);
    Use use(s);
    bindText(s, 1, keyHash);
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW)
      readColumns(s, result.Value);
    else if (rc != SQLITE_DONE)
      result.Err = failureOn(reader.db(), "report of a key");
    return result;
  }

  Result<bool> claimReturnTrace(std::string_view network, std::string_view host, std::int64_t port,
                                std::int64_t nowMs, std::int64_t untilMs) override {
    Result<bool> result;
    result.Err = inGroupCommit([&]() -> Error {
      sqlite3_stmt* s = claim_.get();
      Use use(s);
      bindText(s, 1, network);
      bindText(s, 2, host);
      sqlite3_bind_int64(s, 3, port);
      sqlite3_bind_int64(s, 4, nowMs);
      sqlite3_bind_int64(s, 5, untilMs);
      if (sqlite3_step(s) != SQLITE_DONE) return failure("claim");
      result.Value = sqlite3_changes64(db_.get()) > 0;
      return Error::none();
    });
    if (result.Err) result.Value = false;
    return result;
  }

  Result<bool> storeReturnRoute(const StoredReturnRoute& route) override {
    Result<bool> result;
    result.Err = inGroupCommit([&]() -> Error {
      sqlite3_stmt* s = storeRoute_.get();
      Use use(s);
      bindText(s, 1, route.ReportID);
      bindText(s, 2, route.Host);
      sqlite3_bind_int64(s, 3, route.Port);
      bindText(s, 4, route.Address);
      sqlite3_bind_int64(s, 5, route.TracedMs);
      bindText(s, 6, route.Trace);
      bindText(s, 7, route.Error);
      if (sqlite3_step(s) != SQLITE_DONE) return failure("return route");
      result.Value = sqlite3_changes64(db_.get()) > 0;
      return Error::none();
    });
    if (result.Err) result.Value = false;
    return result;
  }

  Result<std::vector<StoredReturnRoute>> returnRoutes(std::string_view reportID) override {
    auto reader = readers_->lease();
    sqlite3_stmt* s = reader.statement(kReturnRoutes);
    Use use(s);
    bindText(s, 1, reportID);
    return readRows(reader.db(), s, "return routes", [](sqlite3_stmt* row) {
      StoredReturnRoute r;
      readColumns(row, r.ReportID, r.Host, r.Port, r.Address, r.TracedMs, r.Trace, r.Error);
      return r;
    });
  }

  Error ping() override {
    auto reader = readers_->lease();
    sqlite3_stmt* s = reader.statement(kPing);
    Use use(s);
    if (sqlite3_step(s) != SQLITE_ROW) return failureOn(reader.db(), "ping");
    return Error::none();
  }

 private:
  // A write waiting for its transaction: what to run, and how it went.
  struct PendingWrite {
    const std::function<Error()>* Apply = nullptr;
    Error Outcome;
  };

  // Group commit. Each write is durable before its call returns (WAL with
  // synchronous=FULL), and the commit's sync is what takes the time, so the
  // writes that arrive while one transaction commits share the next one:
  // one of their callers runs them all, each under a savepoint of its own,
  // so one that fails leaves the others whole, and commits once. A commit
  // that fails fails every write in it. One writer: one group at a time.
  Error inGroupCommit(const std::function<Error()>& apply) {
    PendingWrite mine;
    mine.Apply = &apply;
    groups_.join(mine, [this](const std::vector<PendingWrite*>& group) { commitGroup(group); });
    return mine.Outcome;
  }

  void commitGroup(const std::vector<PendingWrite*>& group) {
    std::lock_guard lock(mutex_);
    auto finish = [&](const Error& error) {
      if (error)
        for (PendingWrite* write : group)
          if (!write->Outcome) write->Outcome = error;
    };
    if (!runOnce(begin_.get())) return finish(failure("begin"));
    for (PendingWrite* write : group) {
      if (!runOnce(savepoint_.get())) {
        write->Outcome = failure("savepoint");
        continue;
      }
      write->Outcome = (*write->Apply)();
      if (write->Outcome) runOnce(rollbackToSavepoint_.get());
      runOnce(releaseSavepoint_.get());
    }
    if (hooks_.BeforeCommit) hooks_.BeforeCommit();
    if (!runOnce(commit_.get())) {
      Error error = failure("commit");
      runOnce(rollback_.get());
      return finish(error);
    }
    finish(Error::none());
  }

  // Checkpoints after a commit, in place of SQLite's own automatic one. The
  // log starts over only at a moment when no read uses it, and reads on
  // their own connections that overlap without a pause leave no such
  // moment: a passive checkpoint then copies what it can while the log
  // grows by every commit. Past a bound, a restarting checkpoint waits a
  // little for the reads under way to end (new ones read the database file
  // meanwhile) and starts the log over; if a long read outlasts the wait,
  // the next try comes a while later, so commits do not keep waiting on it.
  static int afterCommit(void* context, sqlite3* db, const char* name, int frames) {
    auto* self = static_cast<SQLiteStorage*>(context);
    if (frames >= self->nextRestartAt_) {
      sqlite3_busy_timeout(db, kRestartWaitMs);
      const int rc =
          sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
      sqlite3_busy_timeout(db, sqlite::kBusyTimeoutMs);
      self->nextRestartAt_ = rc == SQLITE_OK ? kRestartFrames : frames + kRestartFrames / 4;
    } else if (frames >= kCheckpointFrames) {
      sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
    return SQLITE_OK;
  }

  bool runOnce(sqlite3_stmt* s) {
    Use use(s);
    return sqlite3_step(s) == SQLITE_DONE;
  }

  // Replaces the report's summary rows with the given ones; inside the
  // caller's transaction. The rows a pass's update leaves as they were (the
  // targets checked before it) are left in place: only the rows from the
  // first that differs on are deleted and written, which spares their pages
  // and index entries the rewrite.
  // Each row's hops as the column stores them, joined by the caller before
  // the write's turn; bound without copies, so they must outlive the steps.
  static std::vector<std::string> joinedRouteHops(std::span<const TargetSummary> rows) {
    std::vector<std::string> hops(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) hops[i] = joinRouteHops(rows[i].RouteHops);
    return hops;
  }

  bool writeSummaries(std::string_view id, std::int64_t createdMs, std::string_view clientAddress,
                      std::span<const TargetSummary> rows, std::span<const std::string> hops) {
    auto player = [&](const TargetSummary& row) {
      return row.Player.empty() ? clientAddress : std::string_view(row.Player);
    };
    std::size_t kept = 0;
    bool storedEnded = false;  // no stored row past the kept ones
    {
      sqlite3_stmt* s = storedSummaries_.get();
      Use use(s);
      bindText(s, 1, id);
      int rc;
      while ((rc = sqlite3_step(s)) == SQLITE_ROW && kept < rows.size() &&
             storedRowIs(s, kept, id, createdMs, rows[kept], player(rows[kept]), hops[kept]))
        ++kept;
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) return false;
      storedEnded = rc == SQLITE_DONE;
    }
    if (!storedEnded) {
      sqlite3_stmt* s = deleteSummaries_.get();
      Use use(s);
      bindText(s, 1, id);
      sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(kept));
      if (sqlite3_step(s) != SQLITE_DONE) return false;
    }
    for (std::size_t first = kept; first < rows.size(); first += kRowsPerInsert) {
      const std::size_t count = std::min(kRowsPerInsert, rows.size() - first);
      sqlite3_stmt* s = summaryInsert(count);
      if (s == nullptr) return false;
      Use use(s);
      for (std::size_t i = 0; i < count; ++i) {
        const TargetSummary& row = rows[first + i];
        const int at = static_cast<int>(i) * kSummaryColumnCount;
        bindText(s, at + 1, id);
        sqlite3_bind_int64(s, at + 2, static_cast<sqlite3_int64>(first + i));
        sqlite3_bind_int64(s, at + 3, createdMs);
        bindText(s, at + 4, row.Host);
        sqlite3_bind_int64(s, at + 5, row.Port);
        bindText(s, at + 6, player(row));
        sqlite3_bind_int(s, at + 7, row.ICMPOK);
        sqlite3_bind_int(s, at + 8, row.TCPOK);
        sqlite3_bind_int(s, at + 9, row.UDPOK);
        bindText(s, at + 10, row.EndIP);
        bindText(s, at + 11, row.EndHost);
        sqlite3_bind_int(s, at + 12, row.ICMPRan);
        sqlite3_bind_int(s, at + 13, row.TCPRan);
        sqlite3_bind_int(s, at + 14, row.UDPRan);
        bindText(s, at + 15, hops[first + i]);
        bindText(s, at + 16, row.QualityKind);
        bindText(s, at + 17, row.LossFromIP);
      }
      if (sqlite3_step(s) != SQLITE_DONE) return false;
    }
    return true;
  }

  // Whether the stored row the statement is on (position, then the summary
  // columns) is the one that would be written at position.
  static bool storedRowIs(sqlite3_stmt* s, std::size_t position, std::string_view id,
                          std::int64_t createdMs, const TargetSummary& row, std::string_view player,
                          std::string_view hops) {
    auto text = [&](int index, std::string_view want) {
      if (sqlite3_column_type(s, index) != SQLITE_TEXT) return false;
      const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(s, index));
      return std::string_view(bytes, static_cast<std::size_t>(sqlite3_column_bytes(s, index))) ==
             want;
    };
    auto integer = [&](int index, std::int64_t want) {
      return sqlite3_column_type(s, index) == SQLITE_INTEGER &&
             sqlite3_column_int64(s, index) == want;
    };
    return integer(0, static_cast<std::int64_t>(position)) && text(1, id) &&
           integer(2, createdMs) && text(3, row.Host) && integer(4, row.Port) && text(5, player) &&
           integer(6, row.ICMPOK) && integer(7, row.TCPOK) && integer(8, row.UDPOK) &&
           text(9, row.EndIP) && text(10, row.EndHost) && integer(11, row.ICMPRan) &&
           integer(12, row.TCPRan) && integer(13, row.UDPRan) && text(14, hops) &&
           text(15, row.QualityKind) && text(16, row.LossFromIP);
  }

  // The insert of count summary rows in one statement, prepared on first use
  // and kept: reports mostly have the same few target counts.
  sqlite3_stmt* summaryInsert(std::size_t count) {
    Statement& slot = summaryInserts_[count];
    if (slot) return slot.get();
    std::string sql =
        "INSERT INTO target_summaries (report_id, position, created_ms, host, port, player, "
        "icmp_ok, tcp_ok, udp_ok, end_ip, end_host, icmp_ran, tcp_ran, udp_ran, route_hops, "
        "quality_kind, loss_from_ip) VALUES ";
    for (std::size_t i = 0; i < count; ++i)
      sql +=
          i == 0 ? "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)" : ",(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(db_.get(), sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &statement,
                           nullptr) != SQLITE_OK)
      return nullptr;
    slot.reset(statement);
    return statement;
  }

  Result<std::optional<StoredReport>> findOne(ReadStatement which, std::string_view value) {
    Result<std::optional<StoredReport>> result;
    auto reader = readers_->lease();
    sqlite3_stmt* s = reader.statement(which);
    Use use(s);
    bindText(s, 1, value);
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
      StoredReport report;
      if (!readReportRow(s, report)) {
        result.Err = damagedDocument();
        return result;
      }
      result.Value = std::move(report);
    } else if (rc != SQLITE_DONE) {
      result.Err = failureOn(reader.db(), "read");
    }
    return result;
  }

  Error failure(const char* what) { return failureOn(db_.get(), what); }

  // Steps a bound statement of db to its end, each row read by readRow.
  template <class ReadRow>
  static auto readRows(sqlite3* db, sqlite3_stmt* s, const char* what, ReadRow readRow)
      -> Result<std::vector<decltype(readRow(s))>> {
    Result<std::vector<decltype(readRow(s))>> result;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) result.Value.push_back(readRow(s));
    if (rc != SQLITE_DONE) {
      result.Value.clear();
      result.Err = failureOn(db, what);
    }
    return result;
  }

  static Result<std::vector<StoredReport>> readReports(sqlite3* db, sqlite3_stmt* s,
                                                       const char* what) {
    bool damaged = false;
    auto result = readRows(db, s, what, [&](sqlite3_stmt* row) {
      StoredReport report;
      if (!readReportRow(row, report)) damaged = true;
      return report;
    });
    if (damaged && !result.Err) {
      result.Value.clear();
      result.Err = damagedDocument();
    }
    return result;
  }

  // One target's rows created since sinceMs, by a read statement that takes
  // host, port and the time in that order.
  template <class ReadRow>
  Result<std::vector<TargetSummary>> targetRows(ReadStatement which, std::string_view host,
                                                std::int64_t port, std::int64_t sinceMs,
                                                const char* what, ReadRow readRow) {
    auto reader = readers_->lease();
    sqlite3_stmt* s = reader.statement(which);
    Use use(s);
    bindText(s, 1, host);
    sqlite3_bind_int64(s, 2, port);
    sqlite3_bind_int64(s, 3, sinceMs);
    return readRows(reader.db(), s, what, readRow);
  }

  // One connection writes: SQLite serialises writers anyway, and the
  // statements are cached on it.
  std::mutex mutex_;
  Connection db_;
  SQLiteHooks hooks_;
  Statement insert_, update_, deleteBefore_;
  Statement deleteRoutesBefore_, deleteClaimsBefore_, claim_, storeRoute_;
  std::map<std::size_t, Statement> summaryInserts_;  // by rows per statement
  Statement deleteSummaries_, storedSummaries_, deleteSummariesBefore_;
  Statement begin_, commit_, rollback_, savepoint_, releaseSavepoint_, rollbackToSavepoint_;
  // Declared after the writer's connection so they close first: the
  // writer's close, the last, checkpoints the WAL into the file.
  std::unique_ptr<sqlite::ReadPool> readers_;

  // SQLite's own automatic checkpoint threshold, in pages of the log.
  static constexpr int kCheckpointFrames = 1000;
  // A log of more pages than this (16 MB at 4 KB a page) is started over.
  static constexpr int kRestartFrames = 4000;
  static constexpr int kRestartWaitMs = 100;
  int nextRestartAt_ = kRestartFrames;  // under mutex_: only commits change it

  // Its lock is never held while mutex_ is wanted.
  WriteGroups<PendingWrite> groups_{1};
};

}  // namespace

Result<std::unique_ptr<Storage>> openSQLiteStorage(const std::string& path,
                                                   std::span<const Migration> migrations,
                                                   std::size_t readers) {
  return openSQLiteStorage(path, migrations, readers, SQLiteHooks{});
}

Result<std::unique_ptr<Storage>> openSQLiteStorage(const std::string& path,
                                                   std::span<const Migration> migrations,
                                                   std::size_t readers, SQLiteHooks hooks) {
  Result<std::unique_ptr<Storage>> result;
  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  Connection db(raw);
  if (rc != SQLITE_OK) {
    result.Err =
        Error::make(ErrorKind::Internal, "sqlite open " + path + ": " +
                                             (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
    return result;
  }
  sqlite3_busy_timeout(db.get(), sqlite::kBusyTimeoutMs);
  // WAL with synchronous=FULL: each commit is on the disk before the
  // answer, so a create or update answered 200 survives a power cut too
  // (NORMAL could drop the last commits, and the checker would then hold a
  // key that finds nothing).
  // Temporary storage in memory: a write's savepoint journal would
  // otherwise spill to a file made and unlinked once per group commit.
  for (const char* pragma :
       {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", "PRAGMA temp_store=MEMORY"}) {
    if (Error error = execute(db.get(), pragma)) {
      result.Err = Error::make(ErrorKind::Internal, "sqlite setup " + path + ": " + error.text());
      return result;
    }
  }
  const std::int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
  if (Error error = migrate(db.get(), migrations, nowMs)) {
    result.Err = Error::make(ErrorKind::Internal, "sqlite schema " + path + ": " + error.text());
    return result;
  }
  auto storage = std::make_unique<SQLiteStorage>(std::move(db), std::move(hooks));
  if (Error error = storage->prepareAll()) {
    result.Err = error;
    return result;
  }
  if (Error error = storage->openReaders(path, readers)) {
    result.Err = Error::make(ErrorKind::Internal, "sqlite readers " + path + ": " + error.text());
    return result;
  }
  result.Value = std::move(storage);
  return result;
}

}  // namespace reportsvc
