// The embedded storage opened directly, with a hook into its group commit
// for the tests that need to hold a commit in the middle.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "storage/schema.h"
#include "storage/storage.h"

namespace reportsvc {

struct SQLiteHooks {
  // Runs on the committing thread after a group's writes and before its
  // COMMIT, while that thread holds the database's write lock.
  std::function<void()> BeforeCommit;
};

// openSQLiteStorage (schema.h) with hooks. readers is the number of read
// connections; a database in memory (":memory:") reads on the writer's
// connection instead, since no other connection can see it.
checker::Result<std::unique_ptr<Storage>> openSQLiteStorage(const std::string& path,
                                                            std::span<const Migration> migrations,
                                                            std::size_t readers, SQLiteHooks hooks);

}  // namespace reportsvc
