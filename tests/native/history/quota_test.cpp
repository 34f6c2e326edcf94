// The size quota after a save, at a small scale: one unit here stands for one MiB of the real
// limits (500 and 450 units), so the proportions of the real quota are kept.

#include <algorithm>
#include <set>

#include "history/sql.hpp"
#include "history_fixture.hpp"

namespace qel::history::test {
namespace {

constexpr std::int64_t U = 1024;

class QuotaTest : public HistoryTest {
 protected:
  // Stores conversations as they are before the save under test, without trimming.
  void SetUp() override {
    HistoryTest::SetUp();
    store().limit_bytes = std::numeric_limits<std::int64_t>::max();
  }
  void use_limits(std::int64_t limit, std::int64_t target) {
    store().limit_bytes = limit;
    store().target_bytes = target;
  }

  // A conversation with one turn per entry of `units`; turn ids are id + 1, id + 2, ...
  void conversation(const std::string& machine, const std::string& id, const std::vector<std::int64_t>& units,
                    const std::set<int>& with_cursor = {}, const std::string& session = "") {
    std::vector<T> turns;
    for (std::size_t i = 0; i < units.size(); ++i) {
      int n = static_cast<int>(i) + 1;
      std::optional<std::string> cursor;
      if (with_cursor.contains(n)) cursor = "cursor-" + std::to_string(n);
      turns.push_back(T{id + std::to_string(n), n, 1, cursor, std::string(static_cast<std::size_t>(units[i] * U), 'x')});
    }
    save(machine, id, session, 7, turns);
  }

  // The save under test: no new turns, so only the quota changes anything.
  json::object resave(const std::string& machine, const std::string& id, const std::vector<std::string>& keep,
                      const std::string& session = "") {
    return save_args(machine, id, session, 7, {}, false, keep);
  }

  std::vector<std::string> turn_ids(const std::string& machine, const std::string& id) {
    return rows("SELECT id FROM turns WHERE machine = '" + machine + "' AND conversation = '" + id + "' ORDER BY seq");
  }
  // machine|id|sync_rev|size in units|number of turns, oldest opened first.
  std::vector<std::string> summary() {
    return rows(
        "SELECT machine, id, sync_rev, size / 1024, (SELECT count(*) FROM turns t WHERE t.machine = c.machine AND "
        "t.conversation = c.id) FROM conversations c ORDER BY opened_at");
  }
};

TEST_F(QuotaTest, OldestOpenedConversationsAreEmptiedUntilTheTargetIsReached) {
  conversation("m2", "P", {20, 20});
  conversation("m1", "Q", {});
  conversation("m1", "R", {10, 20});
  conversation("m1", "S", {50, 50});
  conversation("m1", "T", {50, 50});
  conversation("m3", "U", {100, 150});
  ASSERT_EQ(size(), 520 * U);
  use_limits(500 * U, 450 * U);

  ok("history_save", resave("m1", "S", {"S"}));
  EXPECT_EQ(summary(), (std::vector<std::string>{"m2|P|0|0|0", "m1|Q|7|0|0", "m1|R|0|0|0", "m1|S|7|100|2",
                                                 "m1|T|7|100|2", "m3|U|7|250|2"}));
  EXPECT_EQ(size(), 450 * U);
}

TEST_F(QuotaTest, TheLastCandidateIsTrimmedTurnByTurnUntilATurnWithACursor) {
  struct Case {
    const char* name;
    std::set<int> cursors;  // which of u1..u5 carry a cursor
    std::vector<std::string> kept;
    std::int64_t total;
    std::int64_t u_sync_rev;
  };
  const Case cases[] = {
      {"u2 and u4 carry cursors: u2 goes while above the target", {2, 4}, {"U4", "U5"}, 400, 7},
      {"no cursor: every turn goes", {}, {}, 300, 0},
      {"u3 carries a cursor: the walk stops there at exactly the target", {3}, {"U3", "U4", "U5"}, 450, 7},
      {"u1 and u5 carry cursors", {1, 5}, {"U5"}, 350, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_limits(std::numeric_limits<std::int64_t>::max(), 0);
    ok("history_clear");
    conversation("m1", "P", {40});
    conversation("m1", "R", {30});
    conversation("m1", "S", {100, 100, 100});
    conversation("m1", "U", {50, 50, 50, 50, 50}, c.cursors);
    ASSERT_EQ(size(), 620 * U);
    use_limits(500 * U, 450 * U);

    ok("history_save", resave("m1", "S", {"S"}));
    EXPECT_EQ(turn_ids("m1", "P"), std::vector<std::string>{});
    EXPECT_EQ(turn_ids("m1", "R"), std::vector<std::string>{});
    EXPECT_EQ(turn_ids("m1", "S").size(), 3u);
    EXPECT_EQ(turn_ids("m1", "U"), c.kept);
    EXPECT_EQ(cell("SELECT sync_rev, size FROM conversations WHERE id = 'U'"),
              std::to_string(c.u_sync_rev) + "|" + std::to_string((c.total - 300) * U));
    EXPECT_EQ(size(), c.total * U);
  }
}

TEST_F(QuotaTest, TrimmingStartsOnlyAboveTheLimitAndASingleCandidateLosesItsOldestTurnsFirst) {
  // a3 carries a cursor but goes while the total is above the target; a4 stops the walk.
  conversation("m1", "A", {25, 25, 25, 25}, {3, 4});
  conversation("m1", "S", {200, 200});
  use_limits(500 * U, 450 * U);
  ASSERT_EQ(size(), 500 * U);

  trace_statements();
  ok("history_save", resave("m1", "S", {"S"}));  // exactly at the limit
  EXPECT_EQ(turn_ids("m1", "A").size(), 4u);
  auto statements = traced();
  ASSERT_FALSE(statements.empty());
  EXPECT_EQ(statements.back(), sql::total_size);  // the sum is all that runs within the limit
  EXPECT_EQ(std::count(statements.begin(), statements.end(), "BEGIN DEFERRED"), 1);

  ok("history_save", resave("m1", "S", {"S"}, "x"));  // one unit of size above the limit
  EXPECT_EQ(turn_ids("m1", "A"), std::vector<std::string>{"A4"});
  EXPECT_EQ(cell("SELECT sync_rev, size FROM conversations WHERE id = 'A'"), "7|" + std::to_string(25 * U));
  EXPECT_EQ(size(), 425 * U + 1);
}

TEST_F(QuotaTest, NothingIsTrimmedWhenEveryCandidateIsKeptOrNoneHasTurns) {
  conversation("m1", "A", {300});
  conversation("m1", "S", {300});
  use_limits(500 * U, 450 * U);
  EXPECT_EQ(size(), 600 * U);
  trace_statements();
  ok("history_save", resave("m1", "S", {"A", "S"}));
  auto statements = traced();
  std::vector<std::string> after_save(std::find(statements.begin(), statements.end(), "COMMIT") + 1, statements.end());
  EXPECT_EQ(after_save, (std::vector<std::string>{sql::total_size, sql::trim_candidates, "BEGIN DEFERRED", "COMMIT"}));
  EXPECT_EQ(size(), 600 * U);

  // Sessions alone above the limit: no candidate at all.
  ok("history_clear");
  use_limits(10, 5);
  ok("history_save", resave("m1", "S", {}, std::string(50, 's')));
  EXPECT_EQ(size(), 50);
  EXPECT_EQ(cell("SELECT sync_rev FROM conversations"), "7");
}

TEST_F(QuotaTest, AnotherComputersConversationWithAKeptIdIsTrimmedAndKeepsItsRow) {
  conversation("m2", "S", {50, 50}, {1}, "{\"on\":\"m2\"}");
  conversation("m1", "S", {450});
  use_limits(500 * U, 450 * U);
  ok("history_save", resave("m1", "S", {"S"}));

  EXPECT_EQ(turn_ids("m2", "S"), std::vector<std::string>{});
  EXPECT_EQ(turn_ids("m1", "S").size(), 1u);
  EXPECT_EQ(cell("SELECT sync_rev, size FROM conversations WHERE machine = 'm2'"), "0|11");
  EXPECT_EQ(ok("history_list", {{"machine", "m2"}}), json::parse(R"(["{\"on\":\"m2\"}"])"));
  EXPECT_EQ(call("history_load", {{"machine", "m2"}, {"id", "S"}, {"limit", 20}}).reply.body,
            R"({"session":"{\"on\":\"m2\"}","syncRev":0,"oldest":null,"cursor":null,"turns":[]})");
}

TEST_F(QuotaTest, AFailedQuotaRollsBackItsDeletionsButKeepsTheSave) {
  conversation("m1", "P", {40});
  conversation("m1", "U", {300});
  conversation("m1", "S", {200});
  // A turn whose id cannot be read makes the walk over U's turns fail after P was emptied.
  exec_sql("INSERT INTO turns VALUES ('m1', 'U', x'00', 99, 1, 10, NULL, 'blob id');"
           "UPDATE conversations SET size = size + 10 WHERE id = 'U'");
  use_limits(500 * U, 450 * U);

  auto args = resave("m1", "S", {"S"});
  args["conversation"].as_object()["session"] = "{\"saved\":true}";
  EXPECT_EQ(fails("history_save", args), "column id holds a blob, expected text");
  EXPECT_EQ(turn_ids("m1", "P").size(), 1u);
  EXPECT_EQ(cell("SELECT sync_rev FROM conversations WHERE id = 'P'"), "7");
  EXPECT_EQ(cell("SELECT session FROM conversations WHERE id = 'S'"), "{\"saved\":true}");
  EXPECT_TRUE(store().connection);
  EXPECT_EQ(size(), 540 * U + 10 + 14);
}

}  // namespace
}  // namespace qel::history::test
