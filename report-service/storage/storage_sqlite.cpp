// The embedded storage: one SQLite file in WAL mode. Each write is one
// transaction (the report and its target summaries together): a crash
// leaves the previous or the new document whole, never a mix.
#include <sqlite3.h>

#include <chrono>
#include <mutex>
#include <span>

#include "storage/report_search.h"
#include "storage/route_hops_text.h"
#include "storage/schema.h"
#include "storage/storage.h"

namespace reportsvc {
namespace {

const char kColumns[] = "id, token, document, client_address, created_ms, updated_ms";

struct StatementDeleter {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

struct ConnectionDeleter {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionDeleter>;

// Leaves a cached statement ready for its next use on every way out.
class Use {
 public:
  explicit Use(sqlite3_stmt* statement) : statement_(statement) {}
  ~Use() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

 private:
  sqlite3_stmt* statement_;
};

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

StoredReport readReportRow(sqlite3_stmt* statement) {
  StoredReport r;
  readColumns(statement, r.ID, r.Token, r.Document, r.ClientAddress, r.CreatedMs, r.UpdatedMs);
  return r;
}

const char kSummaryColumns[] =
    "report_id, created_ms, host, port, player, icmp_ok, tcp_ok, udp_ok, end_ip, end_host, "
    "icmp_ran, tcp_ran, udp_ran, route_hops";

TargetSummary readSummaryRow(sqlite3_stmt* statement) {
  TargetSummary r;
  std::string hops;
  readColumns(statement, r.ReportID, r.CreatedMs, r.Host, r.Port, r.Player, r.ICMPOK, r.TCPOK,
              r.UDPOK, r.EndIP, r.EndHost, r.ICMPRan, r.TCPRan, r.UDPRan, hops);
  r.RouteHops = splitRouteHops(hops);
  return r;
}

Error execute(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return Error::none();
  Error error = Error::make(ErrorKind::Storage, message ? message : sqlite3_errmsg(db));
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
      return Error::make(ErrorKind::Storage, sqlite3_errmsg(db));
    Statement statement(raw);
    if (sqlite3_step(raw) != SQLITE_ROW) return Error::make(ErrorKind::Storage, sqlite3_errmsg(db));
    readColumns(raw, applied);
  }
  auto plan = migrationsToRun(static_cast<int>(applied), known);
  if (plan.Err) return plan.Err;
  for (const Migration& migration : plan.Value) {
    if (Error error = execute(db, migration.SQLite))
      return Error::make(ErrorKind::Storage, "migration " + std::to_string(migration.Version) +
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
  explicit SQLiteStorage(Connection db) : db_(std::move(db)) {}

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
        {&insertSummary_,
         "INSERT INTO target_summaries (report_id, position, created_ms, host, port, player, "
         "icmp_ok, tcp_ok, udp_ok, end_ip, end_host, icmp_ran, tcp_ran, udp_ran, route_hops) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)"},
        {&deleteSummaries_, "DELETE FROM target_summaries WHERE report_id = ?1"},
        {&summariesSince_, std::string("SELECT ") + kSummaryColumns +
                               " FROM target_summaries WHERE created_ms >= ?1"},
        {&deleteSummariesBefore_, "DELETE FROM target_summaries WHERE created_ms < ?1"},
        {&begin_, "BEGIN IMMEDIATE"},
        {&commit_, "COMMIT"},
        {&rollback_, "ROLLBACK"},
        {&byToken_, std::string("SELECT ") + kColumns + " FROM reports WHERE token = ?1"},
        {&byID_, std::string("SELECT ") + kColumns + " FROM reports WHERE id = ?1"},
        {&latest_,
         std::string("SELECT ") + kColumns + " FROM reports ORDER BY created_ms DESC, id LIMIT ?1"},
        {&deleteBefore_, "DELETE FROM reports WHERE created_ms < ?1"},
        {&ping_, "SELECT count(*) FROM sqlite_master"},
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
    std::lock_guard lock(mutex_);
    Transaction tx(*this);
    if (!tx.begun()) {
      result.Err = failure("create");
      return result;
    }
    {
      sqlite3_stmt* s = insert_.get();
      Use use(s);
      bindText(s, 1, report.ID);
      bindText(s, 2, report.KeyHash);
      bindText(s, 3, report.Token);
      bindText(s, 4, report.Document);
      bindText(s, 5, report.ClientAddress);
      sqlite3_bind_int64(s, 6, report.CreatedMs);
      bindText(s, 7, report.ClientNetwork);
      int rc = sqlite3_step(s);
      if (rc != SQLITE_DONE) {
        if (sqlite3_extended_errcode(db_.get()) == SQLITE_CONSTRAINT_PRIMARYKEY ||
            sqlite3_extended_errcode(db_.get()) == SQLITE_CONSTRAINT_UNIQUE) {
          result.Value = CreateOutcome::Duplicate;
        } else {
          result.Err = failure("create");
        }
        return result;
      }
    }
    if (!writeSummaries(report.ID, report.CreatedMs, report.ClientAddress, report.Targets) ||
        !tx.commit()) {
      result.Err = failure("create");
      return result;
    }
    result.Value = CreateOutcome::Created;
    return result;
  }

  Result<bool> update(std::string_view keyHash, std::string_view document, std::int64_t nowMs,
                      std::span<const TargetSummary> targets) override {
    Result<bool> result;
    std::lock_guard lock(mutex_);
    Transaction tx(*this);
    if (!tx.begun()) {
      result.Err = failure("update");
      return result;
    }
    std::string id, clientAddress;
    std::int64_t createdMs = 0;
    {
      sqlite3_stmt* s = update_.get();
      Use use(s);
      bindText(s, 1, keyHash);
      bindText(s, 2, document);
      sqlite3_bind_int64(s, 3, nowMs);
      int rc = sqlite3_step(s);
      if (rc == SQLITE_ROW) {
        readColumns(s, id, createdMs, clientAddress);
        rc = sqlite3_step(s);
      }
      if (rc != SQLITE_DONE) {
        result.Err = failure("update");
        return result;
      }
    }
    if (id.empty()) return result;  // no report has this key
    if (!writeSummaries(id, createdMs, clientAddress, targets) || !tx.commit()) {
      result.Err = failure("update");
      return result;
    }
    result.Value = true;
    return result;
  }

  Result<std::vector<TargetSummary>> targetsCreatedSince(std::int64_t sinceMs) override {
    Result<std::vector<TargetSummary>> result;
    std::lock_guard lock(mutex_);
    sqlite3_stmt* s = summariesSince_.get();
    Use use(s);
    sqlite3_bind_int64(s, 1, sinceMs);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) result.Value.push_back(readSummaryRow(s));
    if (rc != SQLITE_DONE) {
      result.Value.clear();
      result.Err = failure("summaries");
    }
    return result;
  }

  Result<std::optional<StoredReport>> findByToken(std::string_view token) override {
    return findOne(byToken_.get(), token);
  }

  Result<std::optional<StoredReport>> findByID(std::string_view id) override {
    return findOne(byID_.get(), id);
  }

  Result<std::vector<StoredReport>> latest(std::size_t limit) override {
    Result<std::vector<StoredReport>> result;
    std::lock_guard lock(mutex_);
    sqlite3_stmt* s = latest_.get();
    Use use(s);
    sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(limit));
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) result.Value.push_back(readReportRow(s));
    if (rc != SQLITE_DONE) {
      result.Value.clear();
      result.Err = failure("latest");
    }
    return result;
  }

  Result<std::vector<StoredReport>> search(const ReportSearch& filters) override {
    Result<std::vector<StoredReport>> result;
    const SearchQuery query = searchQuery(
        filters, "r.id, r.token, r.document, r.client_address, r.created_ms, r.updated_ms", false);
    std::lock_guard lock(mutex_);
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), query.SQL.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
      result.Err = failure("search");
      return result;
    }
    Statement statement(raw);
    for (std::size_t i = 0; i < query.Parameters.size(); ++i) {
      const int index = static_cast<int>(i + 1);
      if (const auto* text = std::get_if<std::string>(&query.Parameters[i])) {
        sqlite3_bind_text64(raw, index, text->data(), text->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      } else {
        sqlite3_bind_int64(raw, index, std::get<std::int64_t>(query.Parameters[i]));
      }
    }
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) result.Value.push_back(readReportRow(raw));
    if (rc != SQLITE_DONE) {
      result.Value.clear();
      result.Err = failure("search");
    }
    return result;
  }

  Result<std::int64_t> deleteCreatedBefore(std::int64_t cutoffMs) override {
    Result<std::int64_t> result;
    std::lock_guard lock(mutex_);
    Transaction tx(*this);
    if (!tx.begun()) {
      result.Err = failure("delete");
      return result;
    }
    std::int64_t deleted = 0;
    for (sqlite3_stmt* s : {deleteBefore_.get(), deleteSummariesBefore_.get()}) {
      Use use(s);
      sqlite3_bind_int64(s, 1, cutoffMs);
      if (sqlite3_step(s) != SQLITE_DONE) {
        result.Err = failure("delete");
        return result;
      }
      if (s == deleteBefore_.get()) deleted = sqlite3_changes64(db_.get());
    }
    if (!tx.commit()) {
      result.Err = failure("delete");
      return result;
    }
    result.Value = deleted;
    return result;
  }

  Error ping() override {
    std::lock_guard lock(mutex_);
    sqlite3_stmt* s = ping_.get();
    Use use(s);
    if (sqlite3_step(s) != SQLITE_ROW) return failure("ping");
    return Error::none();
  }

 private:
  // BEGIN IMMEDIATE now, ROLLBACK on every way out that did not commit.
  class Transaction {
   public:
    explicit Transaction(SQLiteStorage& storage) : storage_(storage) {
      begun_ = storage_.runOnce(storage_.begin_.get());
    }
    ~Transaction() {
      if (begun_ && !committed_) storage_.runOnce(storage_.rollback_.get());
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    bool begun() const { return begun_; }
    bool commit() {
      committed_ = storage_.runOnce(storage_.commit_.get());
      return committed_;
    }

   private:
    SQLiteStorage& storage_;
    bool begun_ = false;
    bool committed_ = false;
  };

  bool runOnce(sqlite3_stmt* s) {
    Use use(s);
    return sqlite3_step(s) == SQLITE_DONE;
  }

  // Replaces the report's summary rows with the given ones; inside the
  // caller's transaction.
  bool writeSummaries(std::string_view id, std::int64_t createdMs, std::string_view clientAddress,
                      std::span<const TargetSummary> rows) {
    {
      sqlite3_stmt* s = deleteSummaries_.get();
      Use use(s);
      bindText(s, 1, id);
      if (sqlite3_step(s) != SQLITE_DONE) return false;
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const TargetSummary& row = rows[i];
      sqlite3_stmt* s = insertSummary_.get();
      Use use(s);
      bindText(s, 1, id);
      sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(i));
      sqlite3_bind_int64(s, 3, createdMs);
      bindText(s, 4, row.Host);
      sqlite3_bind_int64(s, 5, row.Port);
      bindText(s, 6, row.Player.empty() ? clientAddress : std::string_view(row.Player));
      sqlite3_bind_int(s, 7, row.ICMPOK);
      sqlite3_bind_int(s, 8, row.TCPOK);
      sqlite3_bind_int(s, 9, row.UDPOK);
      bindText(s, 10, row.EndIP);
      bindText(s, 11, row.EndHost);
      sqlite3_bind_int(s, 12, row.ICMPRan);
      sqlite3_bind_int(s, 13, row.TCPRan);
      sqlite3_bind_int(s, 14, row.UDPRan);
      const std::string hops = joinRouteHops(row.RouteHops);
      bindText(s, 15, hops);
      if (sqlite3_step(s) != SQLITE_DONE) return false;
    }
    return true;
  }

  Result<std::optional<StoredReport>> findOne(sqlite3_stmt* s, std::string_view value) {
    Result<std::optional<StoredReport>> result;
    std::lock_guard lock(mutex_);
    Use use(s);
    bindText(s, 1, value);
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
      result.Value = readReportRow(s);
    } else if (rc != SQLITE_DONE) {
      result.Err = failure("read");
    }
    return result;
  }

  Error failure(const char* what) {
    return Error::make(ErrorKind::Storage,
                       std::string("sqlite ") + what + ": " + sqlite3_errmsg(db_.get()));
  }

  // One connection: SQLite serialises writers anyway, and the statements
  // are cached on it.
  std::mutex mutex_;
  Connection db_;
  Statement insert_, update_, byToken_, byID_, latest_, deleteBefore_, ping_;
  Statement insertSummary_, deleteSummaries_, summariesSince_, deleteSummariesBefore_;
  Statement begin_, commit_, rollback_;
};

}  // namespace

Result<std::unique_ptr<Storage>> openSQLiteStorage(const std::string& path,
                                                   std::span<const Migration> migrations) {
  Result<std::unique_ptr<Storage>> result;
  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  Connection db(raw);
  if (rc != SQLITE_OK) {
    result.Err =
        Error::make(ErrorKind::Storage, "sqlite open " + path + ": " +
                                            (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
    return result;
  }
  sqlite3_busy_timeout(db.get(), 5000);
  // WAL with synchronous=FULL: each commit is on the disk before the
  // answer, so a create or update answered 200 survives a power cut too
  // (NORMAL could drop the last commits, and the checker would then hold a
  // key that finds nothing).
  for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL"}) {
    if (Error error = execute(db.get(), pragma)) {
      result.Err = Error::make(ErrorKind::Storage, "sqlite setup " + path + ": " + error.text());
      return result;
    }
  }
  const std::int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
  if (Error error = migrate(db.get(), migrations, nowMs)) {
    result.Err = Error::make(ErrorKind::Storage, "sqlite schema " + path + ": " + error.text());
    return result;
  }
  auto storage = std::make_unique<SQLiteStorage>(std::move(db));
  if (Error error = storage->prepareAll()) {
    result.Err = error;
    return result;
  }
  result.Value = std::move(storage);
  return result;
}

}  // namespace reportsvc
