// The local-operation queue: merging, the run cycle, filters and completion by id.
#include "internal/state/test_support.hpp"

namespace brindlecove::state {
namespace {

using testing::RawDB;

// Fixture helpers that turn a failed store result into a test failure and still return a usable
// value, so a test can go on and report every broken expectation.
class Queue : public testing::StoreTest {
 protected:
  // Passes ID 0, the root, the path, the operation and "queued" positionally; the store fills in
  // the ID and the times. On failure it returns a default LocalOperation.
  LocalOperation Enqueue(const std::string& root, const std::string& path, const std::string& op) {
    auto r = store_->EnqueueLocalOperation(ctx_, {0, root, path, op, "queued"});
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : LocalOperation{};
  }
  // Lists every row of the root with no status filter and no limit, ordered by update time and
  // then id.
  std::vector<LocalOperation> All(const std::string& root) {
    auto r = store_->ListLocalOperations(ctx_, root, {}, 0);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : std::vector<LocalOperation>{};
  }
  // Yields -1 on failure, a value that no real row count can take.
  std::int64_t Rows(base::Result<std::int64_t> r) {
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : -1;
  }
};

// The first enqueue is stamped with the clock's current reading for both times. Each 5-second
// advance before a repeat enqueue moves only the update time, so the merged row ends at
// 1760000010.
TEST_F(Queue, RunCycleOfOneChange) {
  auto& s = Open();
  const std::string root = "C:\\Sync";
  LocalOperation first = Enqueue(root, "a.txt", "removed");
  EXPECT_EQ(first, (LocalOperation{first.ID, root, "a.txt", "removed", "queued", 0, "",
                                   1760000000, 1760000000}));
  EXPECT_GT(first.ID, 0);
  // Same path and operation under another root: this must stay a separate row and is checked at
  // the end.
  Enqueue("C:\\Other", "a.txt", "removed");
  clock_->Advance(5);
  Enqueue(root, "a.txt", "removed");
  clock_->Advance(5);
  LocalOperation merged = Enqueue(root, "a.txt", "removed");
  EXPECT_EQ(merged, (LocalOperation{first.ID, root, "a.txt", "removed", "queued", 0, "",
                                    1760000000, 1760000010}))
      << "one pending row: the first, with the last enqueue's time";
  // Operation is part of the merge key, so "modified" on the same path is not merged into
  // "removed".
  LocalOperation modified = Enqueue(root, "a.txt", "modified");
  EXPECT_NE(modified.ID, first.ID) << "another operation is another row";

  // Both pending rows of this root go to running, and each gets its attempts raised to 1.
  EXPECT_EQ(Rows(s.MarkLocalOperationsRunning(ctx_, root)), 2);
  clock_->Advance(1);
  // Retry touches only running rows. After it, both rows share updated_unix 1760000011, so the
  // list falls back to id order and ops[0] is the first row.
  EXPECT_EQ(Rows(s.MarkLocalOperationsRetry(ctx_, root, "upload failed")), 2);
  auto ops = All(root);
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].Status, "retrying");
  EXPECT_EQ(ops[0].LastError, "upload failed");
  EXPECT_EQ(ops[0].Attempts, 1);

  // A retrying row counts as pending, so running again raises attempts to 2.
  EXPECT_EQ(Rows(s.MarkLocalOperationsRunning(ctx_, root)), 2);
  EXPECT_EQ(All(root)[0].Attempts, 2);
  clock_->Advance(1);
  // Completion clears last_error and stamps the current time, 1760000012, on both rows.
  EXPECT_EQ(Rows(s.MarkLocalOperationsComplete(ctx_, root)), 2);
  for (const auto& op : All(root)) {
    EXPECT_EQ(op.Status, "complete");
    EXPECT_EQ(op.LastError, "");
    EXPECT_EQ(op.UpdatedUnix, 1760000012);
  }
  // Nothing is running any more, so a second completion changes no row.
  EXPECT_EQ(Rows(s.MarkLocalOperationsComplete(ctx_, root)), 0);

  // A completed row is history: the next change of the path is a new row.
  LocalOperation again = Enqueue(root, "a.txt", "removed");
  EXPECT_NE(again.ID, first.ID);
  EXPECT_EQ(again.Attempts, 0);

  auto other = All("C:\\Other");
  // Mark calls are scoped to their root, so the other root's row keeps its queued status and 0
  // attempts.
  ASSERT_EQ(other.size(), 1u) << "other roots are never touched";
  EXPECT_EQ(other[0].Status, "queued");
  EXPECT_EQ(other[0].Attempts, 0);
}

// A change arriving while its row is running sets it back to queued; the run's completion then
// leaves it pending for the next run.
TEST_F(Queue, EnqueueDuringARunStaysPending) {
  auto& s = Open();
  Enqueue("r", "a", "removed");
  // The row is running with attempts 1 at this point; the re-enqueue below matches it because
  // running counts as pending.
  ASSERT_EQ(Rows(s.MarkLocalOperationsRunning(ctx_, "r")), 1);
  LocalOperation back = Enqueue("r", "a", "removed");
  EXPECT_EQ(back.Status, "queued");
  EXPECT_EQ(back.Attempts, 1) << "attempts are kept";
  // Completion takes only running rows, so the requeued row is left alone.
  EXPECT_EQ(Rows(s.MarkLocalOperationsComplete(ctx_, "r")), 0);
  EXPECT_EQ(All("r")[0].Status, "queued");
}

TEST_F(Queue, RunningKeepsOnlyTheNewestPendingDuplicate) {
  auto& s = Open();
  {
    RawDB raw(path_);
    // Rows are written directly so that duplicates can exist, which the store's own enqueue would
    // have merged. Ids are 1 to 4 in insertion order.
    raw.Exec("insert into local_operations (local_root, path, operation, status, attempts,"
             " created_unix, updated_unix) values"
             " ('r', 'a', 'removed', 'queued', 0, 1, 1),"
             " ('r', 'a', 'removed', 'retrying', 3, 2, 2),"
             " ('r', 'a', 'removed', 'complete', 1, 3, 3),"
             " ('r', 'b', 'removed', 'queued', 0, 4, 4)");
  }
  // Row 1 is deleted because row 2 has the larger id. Then rows 2 and 4 become running; the
  // complete row 3 is neither deleted nor updated.
  EXPECT_EQ(Rows(s.MarkLocalOperationsRunning(ctx_, "r")), 2);
  auto ops = All("r");
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[0].Status, "complete") << "history is kept";
  // Order is by update time: row 3 (time 3) comes before rows 2 and 4, which were both just
  // stamped with the clock's time.
  EXPECT_EQ(ops[1].ID, 2) << "the newest pending row survives";
  EXPECT_EQ(ops[1].Status, "running");
  // The retrying row's 3 attempts plus this run.
  EXPECT_EQ(ops[1].Attempts, 4);
  EXPECT_EQ(ops[2].Path, "b");
}

TEST_F(Queue, ListFiltersByCleanedStatusesInUpdateOrder) {
  auto& s = Open();
  {
    RawDB raw(path_);
    // q1 and q3 share updated_unix 10 and are told apart by id. The row under 'other' must never
    // show up.
    raw.Exec("insert into local_operations (local_root, path, operation, status, created_unix,"
             " updated_unix, last_error) values"
             " ('r', 'q2', 'removed', 'queued', 1, 20, null),"
             " ('r', 'q1', 'removed', 'queued', 1, 10, null),"
             " ('r', 'q3', 'removed', 'queued', 1, 10, null),"
             " ('r', 'c', 'removed', 'complete', 1, 5, null),"
             " ('r', 'x', 'removed', 'retrying', 1, 1, 'e'),"
             " ('other', 'q', 'removed', 'queued', 1, 1, null)");
  }
  auto paths = [&](std::vector<std::string> statuses, int limit) {
    std::vector<std::string> out;
    auto r = s.ListLocalOperations(ctx_, "r", statuses, limit);
    EXPECT_TRUE(r) << r.error().Text();
    if (r)
      for (const auto& op : *r) out.push_back(op.Path);
    return out;
  };
  using V = std::vector<std::string>;
  // Padded, repeated and blank statuses reduce to the single filter "queued"; rows at time 10 come
  // first, then q2 at 20.
  EXPECT_EQ(paths({" queued ", "queued", ""}, 0), (V{"q1", "q3", "q2"}));
  // An empty status list means no status filter at all.
  EXPECT_EQ(paths({}, 0), (V{"x", "c", "q1", "q3", "q2"}));
  // A status that trims to nothing is dropped, which leaves no filter.
  EXPECT_EQ(paths({"  "}, 0), (V{"x", "c", "q1", "q3", "q2"}));
  // The limit of 2 applies after ordering: x at time 1, then q1 at time 10; c is excluded because
  // complete is not in the filter.
  EXPECT_EQ(paths({"queued", "running", "retrying"}, 2), (V{"x", "q1"}));
  // The text is bound as a parameter, so it matches only a status spelled exactly that way.
  EXPECT_EQ(paths({"' or 1=1 --"}, 0), V{}) << "statuses are values, never SQL";
  EXPECT_EQ(All("r")[0].LastError, "e");
}

TEST_F(Queue, CompleteByIDDropsInvalidAndRepeatedIDsAndWorksInBatches) {
  auto& s = Open();
  {
    RawDB raw(path_);
    // A recursive CTE inserts 2000 running rows with ids 1 to 2000 and paths p1 to p2000.
    raw.Exec("with recursive n(i) as (select 1 union all select i + 1 from n where i < 2000)"
             " insert into local_operations (local_root, path, operation, status, created_unix,"
             " updated_unix) select 'r', 'p' || i, 'removed', 'running', 1, 1 from n");
  }
  EXPECT_EQ(Rows(s.MarkLocalOperationsCompleteByID(ctx_, {})), 0);
  // 0 and -3 are dropped, and 7 is kept once, so one row changes.
  EXPECT_EQ(Rows(s.MarkLocalOperationsCompleteByID(ctx_, {0, -3, 7, 7})), 1);
  std::vector<std::int64_t> ids;
  for (std::int64_t i = 2000; i >= 1; --i) ids.push_back(i);
  // The repeated 5 is dropped, which leaves 2000 distinct ids. They go in three batches of 900,
  // 900 and 200, and row 7, already complete, is counted again.
  ids.push_back(5);
  EXPECT_EQ(Rows(s.MarkLocalOperationsCompleteByID(ctx_, ids)), 2000)
      << "any status becomes complete, already complete ones included";
  RawDB raw(path_);
  EXPECT_EQ(raw.One("select count(*) from local_operations where status = 'complete'"
                    " and last_error = '' and updated_unix = 1760000000"),
            "2000");
}

// Ids go in batches of 900 with no transaction around them: a failing batch leaves the earlier
// ones applied and reports their count with the error.
TEST_F(Queue, CompleteByIDKeepsEarlierBatchesWhenALaterOneFails) {
  auto& s = Open();
  {
    RawDB raw(path_);
    // The trigger aborts any update of row 1000, which falls in the second batch (ids 901 to
    // 1800), so only that batch's statement fails.
    raw.Exec("with recursive n(i) as (select 1 union all select i + 1 from n where i < 2000)"
             " insert into local_operations (local_root, path, operation, status, created_unix,"
             " updated_unix) select 'r', 'p' || i, 'removed', 'running', 1, 1 from n;"
             "create trigger refuse before update on local_operations when old.id = 1000"
             " begin select raise(abort, 'refused'); end;");
  }
  std::vector<std::int64_t> ids;
  for (std::int64_t i = 1; i <= 2000; ++i) ids.push_back(i);
  auto r = s.MarkLocalOperationsCompleteByID(ctx_, ids);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "refused");
  const auto* partial = base::As<PartialRows>(r.error());
  ASSERT_NE(partial, nullptr);
  // Only the first batch's 900 rows are counted; the failed statement's changes are not.
  EXPECT_EQ(partial->Rows, 900);
  RawDB raw(path_);
  EXPECT_EQ(raw.One("select count(*) from local_operations where status = 'complete'"), "900");
  EXPECT_EQ(raw.One("select max(id) from local_operations where status = 'complete'"), "900");
}

TEST_F(Queue, CompletedDeletesSinceATime) {
  auto& s = Open();
  {
    RawDB raw(path_);
    // Only 'early' and 'late' are complete deletes of root r at or after time 10. 'old' is too
    // early, 'mod' is not a delete, 'pending' is not complete and 'other' has another root.
    raw.Exec("insert into local_operations (local_root, path, operation, status, created_unix,"
             " updated_unix) values"
             " ('r', 'late', 'deleted', 'complete', 1, 30),"
             " ('r', 'early', 'removed', 'complete', 1, 20),"
             " ('r', 'old', 'delete', 'complete', 1, 5),"
             " ('r', 'mod', 'modified', 'complete', 1, 25),"
             " ('r', 'pending', 'removed', 'queued', 1, 25),"
             " ('o', 'other', 'removed', 'complete', 1, 25)");
  }
  // A since-time of 10 is inclusive; the limit of 0 means no limit.
  auto r = s.ListCompletedLocalDeleteOperations(ctx_, "r", 10, 0);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].Path, "early");
  EXPECT_EQ((*r)[1].Path, "late");
  // From time 0, 'old' at 5 is first in update order and the limit of 1 keeps only it.
  EXPECT_EQ(s.ListCompletedLocalDeleteOperations(ctx_, "r", 0, 1)->size(), 1u);
}

}  // namespace
}  // namespace brindlecove::state
