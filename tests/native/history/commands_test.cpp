// The seven history commands through the real dispatcher: answers, paging, revisions, deletion,
// transactions and argument errors.

#include <filesystem>

#include "history/sql.hpp"
#include "history_fixture.hpp"

namespace qel::history::test {
namespace {

namespace fs = std::filesystem;

// Saves conversations and their turns through the commands, then compares the answers with rows
// read from the database by plain SQL, so a wrong answer and a wrong stored state show separately.
// numbered() supplies predictable turns, while seqs() and range() reduce a page to its sequence
// numbers. The expected opened_at values count the saves that create a conversation and the loads
// of a newest page, so adding or moving such a call inside a test shifts the numbers after it. The
// tests of rollback, statement order and argument errors also depend on what happened before the
// checked call.
std::vector<T> numbered(int from, int to, const std::string& prefix = "t") {
  std::vector<T> out;
  // For i = 31 this gives id "t31", seq 31, rev 1, no cursor and data "d31". The length of the
  // data matters where sizes are checked: two bytes up to 9, three from 10 to 99.
  for (int i = from; i <= to; ++i) out.push_back(T{prefix + std::to_string(i), i, 1, std::nullopt, "d" + std::to_string(i)});
  return out;
}

// Keeps the order of the answer, so comparing with range() also checks that turns come in
// ascending order.
std::vector<std::int64_t> seqs(const json::value& page) {
  std::vector<std::int64_t> out;
  for (const auto& t : page.at("turns").as_array()) out.push_back(t.at("seq").as_int64());
  return out;
}

// Both ends are included; from greater than to gives an empty list.
std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> out;
  for (auto i = from; i <= to; ++i) out.push_back(i);
  return out;
}

TEST_F(HistoryTest, LoadOfAConversationNeverSavedAnswersNullAndChangesNothing) {
  save("m", "c", "{}", 1, numbered(1, 2));
  // The snapshot includes opened_at, so a load that misses but still marked something as opened
  // would be noticed.
  auto before = rows("SELECT machine, id, opened_at, size FROM conversations");
  EXPECT_EQ(load("m", "nope", std::nullopt, 20), json::value(nullptr));
  // The id exists, but under another computer: a conversation is found by machine and id together.
  EXPECT_EQ(load("other", "c", std::nullopt, 20), json::value(nullptr));
  EXPECT_EQ(rows("SELECT machine, id, opened_at, size FROM conversations"), before);
}

TEST_F(HistoryTest, LoadPagesFromNewestToOldestAndOnlyTheNewestPageMarksItOpened) {
  auto turns = numbered(1, 50);
  // Only the first turn carries a cursor, so finding it in the answer shows that it does not come
  // from the page's own turns.
  turns[0].cursor = "from-here";
  save("m", "c", "{\"title\":\"c\"}", 9, turns);
  save("m2", "other", "{}", 1, {});
  // Creating "c" took number 1 and creating "other" took 2, so the next load of a newest page gets
  // 3.
  EXPECT_EQ(cell("SELECT opened_at FROM conversations WHERE id = 'c'"), "1");

  auto newest = load("m", "c", std::nullopt, 20);
  // The limit of 20 picks the newest of the 50 turns, 31 to 50, but they are answered oldest
  // first.
  EXPECT_EQ(seqs(newest), range(31, 50));
  EXPECT_EQ(newest.at("session"), "{\"title\":\"c\"}");
  EXPECT_EQ(newest.at("syncRev"), 9);
  EXPECT_EQ(newest.at("oldest"), 1);  // of the whole conversation, not of the page
  EXPECT_EQ(newest.at("cursor"), "from-here");
  EXPECT_EQ(newest.at("turns").as_array().front(), json::parse(R"({"seq":31,"data":"d31"})"));
  EXPECT_EQ(cell("SELECT opened_at FROM conversations WHERE id = 'c'"), "3");

  save("m2", "newer", "{}", 1, {});  // opened_at 4
  // `before` is exclusive: 31 gives 11 to 30. Passing on the first seq of a page therefore fetches
  // the next older page with no overlap or gap.
  auto older = load("m", "c", 31, 20);
  EXPECT_EQ(seqs(older), range(11, 30));
  auto oldest = load("m", "c", 11, 20);
  EXPECT_EQ(seqs(oldest), range(1, 10));
  EXPECT_EQ(load("m", "c", 1, 20).at("turns"), json::array());
  // Still 3, although "newer" has taken 4 meanwhile: loads with `before` do not count as opening
  // the conversation.
  EXPECT_EQ(cell("SELECT opened_at FROM conversations WHERE id = 'c'"), "3");

  // `before` left out is the newest page too.
  auto r = call("history_load", {{"machine", "m"}, {"id", "c"}, {"limit", 1}});
  EXPECT_EQ(r.reply.body,
            R"({"session":"{\"title\":\"c\"}","syncRev":9,"oldest":1,"cursor":"from-here","turns":[{"seq":50,"data":"d50"}]})");
  // The load without `before` took the next number after the 4 of "newer", even though its limit
  // was just 1.
  EXPECT_EQ(cell("SELECT opened_at FROM conversations WHERE id = 'c'"), "5");
}

TEST_F(HistoryTest, LoadLimitFollowsSqliteRules) {
  auto turns = numbered(1, 40);
  turns[0].cursor = "k";
  save("m", "c", "{}", 1, turns);
  // A limit of 0 gives no turns but still answers the data of the conversation, including oldest
  // and cursor.
  auto none = load("m", "c", std::nullopt, 0);
  EXPECT_EQ(none.at("turns"), json::array());
  EXPECT_EQ(none.at("oldest"), 1);
  EXPECT_EQ(none.at("cursor"), "k");
  // A negative limit means no limit in SQLite. `before` still applies, so this answers 1 to 30 and
  // not 40 turns.
  EXPECT_EQ(seqs(load("m", "c", 31, -1)), range(1, 30));
  EXPECT_EQ(seqs(load("m", "c", std::nullopt, -1)), range(1, 40));
}

TEST_F(HistoryTest, ConversationWithoutTurnsLoadsWithNullOldestAndCursor) {
  save("m", "c", "{}", 4, {});
  // The conversation exists, so the answer is an object with an empty list, unlike the plain null
  // for an unknown one. An explicit null for `before` is accepted as well.
  EXPECT_EQ(call("history_load", {{"machine", "m"}, {"id", "c"}, {"before", nullptr}, {"limit", 20}}).reply.body,
            R"({"session":"{}","syncRev":4,"oldest":null,"cursor":null,"turns":[]})");
}

TEST_F(HistoryTest, TurnRevisionsDecideWhetherAStoredTurnChanges) {
  struct Case {
    const char* name;
    json::value update;  // the second save of turn "t"
    const char* stored;  // seq|rev|cursor|data afterwards
  };
  const Case cases[] = {
      {"lower rev is ignored", {{"id", "t"}, {"seq", 7}, {"rev", 4}, {"cursor", "b"}, {"data", "new"}}, "1|5|a|old"},
      {"equal rev replaces, null cursor keeps the stored one",
       {{"id", "t"}, {"seq", 7}, {"rev", 5}, {"cursor", nullptr}, {"data", "new"}}, "7|5|a|new"},
      {"absent cursor keeps the stored one", {{"id", "t"}, {"seq", 7}, {"rev", 6}, {"data", "newer"}}, "7|6|a|newer"},
      {"higher rev replaces the cursor too", {{"id", "t"}, {"seq", 7}, {"rev", 6}, {"cursor", "b"}, {"data", "x"}},
       "7|6|b|x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A conversation per case, named after it, so each update meets a fresh turn with seq 1, rev
    // 5, cursor "a" and data "old". The names go into SQL text below and must not contain a single
    // quote.
    save("m", c.name, "{}", 1, {T{"t", 1, 5, "a", "old"}});
    auto args = save_args("m", c.name, "{}", 1, {});
    // The turn is put in as raw JSON so that a case can leave the cursor key out altogether, which
    // is not the same input as null.
    args["turns"] = json::array{c.update};
    ok("history_save", args);
    EXPECT_EQ(cell("SELECT seq, rev, cursor, data FROM turns WHERE conversation = '" + std::string(c.name) + "'"),
              c.stored);
    // The expected size is 2 for the session "{}" plus the data, taken as the text after the last
    // bar. "1|5|a|old" gives 2 + 3 = 5 and "7|6|a|newer" gives 2 + 5 = 7, so an ignored update
    // must not change the size either.
    EXPECT_EQ(cell("SELECT size FROM conversations WHERE id = '" + std::string(c.name) + "'"),
              std::to_string(2 + std::string(c.stored).substr(std::string(c.stored).rfind('|') + 1).size()));
  }
}

TEST_F(HistoryTest, RepeatedTurnInOneSaveIsAppliedInOrder) {
  save("m", "c", "{}", 1, {T{"t", 1, 2, std::nullopt, "first"}, T{"t", 2, 2, std::nullopt, "second"},
                           T{"t", 3, 1, std::nullopt, "stale"}});
  // The second turn has an equal rev and replaces the first; the third has rev 1, below the stored
  // 2, and is ignored although it comes last.
  EXPECT_EQ(rows("SELECT seq, rev, data FROM turns"), std::vector<std::string>{"2|2|second"});
}

TEST_F(HistoryTest, SavedSizeCountsSessionCharactersAndTurnBytes) {
  // "é" is one character of the session but two bytes of a turn; "€" is three bytes.
  save("m", "c", "ééé", 1, {T{"a", 1, 1, std::nullopt, "€"}, T{"b", 2, 1, std::nullopt, "é"}});
  // Three characters of session plus 3 and 2 bytes of turn data make 8; counting the session in
  // bytes would give 11.
  EXPECT_EQ(cell("SELECT size FROM conversations"), "8");
  EXPECT_EQ(rows("SELECT id, size FROM turns ORDER BY seq"), (std::vector<std::string>{"a|3", "b|2"}));
  save("m", "d", "{}", 1, numbered(1, 3));
  // The 8 from before, 2 for the session "{}" and three turns of two bytes each, 16 in total over
  // both conversations.
  EXPECT_EQ(size(), 8 + 2 + 6);
}

TEST_F(HistoryTest, SaveWithReplaceDropsTurnsNotSentAgain) {
  save("m", "c", "{\"a\":1}", 1, numbered(1, 5));
  // The last argument is the replace flag. The five stored turns are dropped first, so only the
  // one sent here remains.
  save("m", "c", "{\"a\":1}", 2, {T{"t9", 9}}, true);
  EXPECT_EQ(rows("SELECT id FROM turns"), std::vector<std::string>{"t9"});
  // Replacing also accepts an older revision of a turn it dropped.
  save("m", "c", "{}", 3, {}, true);
  EXPECT_EQ(cell("SELECT count(*) FROM turns"), "0");
  // Without turns the size is just the two characters of the session, so the dropped turns no
  // longer count.
  EXPECT_EQ(cell("SELECT size, sync_rev FROM conversations"), "2|3");
  EXPECT_EQ(size(), 2);
}

TEST_F(HistoryTest, SavingDoesNotMakeAConversationRecent) {
  save("m", "a", "{}", 1, {});
  save("m", "b", "{}", 1, {});
  save("m", "a", "{\"again\":1}", 2, numbered(1, 2));
  // Saving "a" again updates its session and syncRev but keeps opened_at at 1, below that of "b".
  // Only the creation of the row sets the number on a save.
  EXPECT_EQ(rows("SELECT id, opened_at, session, sync_rev FROM conversations ORDER BY id"),
            (std::vector<std::string>{"a|1|{\"again\":1}|2", "b|2|{}|1"}));
}

TEST_F(HistoryTest, FailedSaveLeavesNothingOfTheCall) {
  save("m", "c", "{\"v\":1}", 1, numbered(1, 2));
  // Makes the insert of a turn with id "bad" fail inside SQLite, which gives a failure in the
  // middle of a save that the arguments alone do not cause.
  exec_sql(
      "CREATE TRIGGER refuse BEFORE INSERT ON turns WHEN NEW.id = 'bad' BEGIN SELECT RAISE(ABORT, 'bad turn'); END");
  // UNION ALL needs the same number of columns on both sides, so the turns are padded with 0 to
  // six. A new column in conversations needs another filler here.
  auto before = rows("SELECT * FROM conversations UNION ALL SELECT id, seq, rev, data, size, 0 FROM turns");
  // "t1" comes first with a higher rev, so it and the conversation are already changed when "bad"
  // fails. The comparison below proves that both changes were rolled back.
  auto args = save_args("m", "c", "{\"v\":2}", 2, {T{"t1", 1, 9, std::nullopt, "changed"}, T{"bad", 3}});
  EXPECT_EQ(fails("history_save", args), "bad turn");
  // The same for a conversation that did not exist: its row is inserted before the turn fails and
  // must be gone afterwards.
  EXPECT_EQ(fails("history_save", save_args("m", "new", "{}", 1, {T{"bad", 1}})), "bad turn");
  EXPECT_EQ(rows("SELECT * FROM conversations UNION ALL SELECT id, seq, rev, data, size, 0 FROM turns"), before);
  // The connection is usable again: no transaction was left open.
  save("m", "c", "{\"v\":3}", 3, {});
  EXPECT_EQ(cell("SELECT session FROM conversations"), "{\"v\":3}");
}

TEST_F(HistoryTest, SaveRunsInOneTransactionThenChecksTheQuota) {
  // Asked before tracing starts, so its own statement is not in the list compared below.
  EXPECT_EQ(size(), 0);
  trace_statements();
  save("m", "c", "{}", 1, numbered(1, 2), true);
  // The exact order matters. The old turns go before the new ones are written, or replacing would
  // delete what was just sent; the size is refreshed after the last turn, so it counts them. The
  // total is read after COMMIT, outside the transaction, and being small it leads to no further
  // statement.
  EXPECT_EQ(traced(), (std::vector<std::string>{"BEGIN DEFERRED", sql::upsert_conversation,
                                                sql::delete_conversation_turns, sql::upsert_turn, sql::upsert_turn,
                                                sql::refresh_size, "COMMIT", sql::total_size}));
}

TEST_F(HistoryTest, RemoveDeletesOneConversationOrAllOfAComputer) {
  for (const char* m : {"m", "m2"}) {
    // The empty string is used as an ordinary id here, to show that it is not taken for a missing
    // one.
    for (const char* id : {"a", "b", ""}) save(m, id, std::string("{\"") + m + id + "\"}", 1, numbered(1, 2));
  }
  // Removes just the conversation whose id is empty. Treating "" like null would wipe the whole
  // computer.
  EXPECT_EQ(ok("history_remove", {{"machine", "m"}, {"id", ""}}), json::value(nullptr));
  EXPECT_EQ(rows("SELECT machine, id FROM conversations ORDER BY machine, id"),
            (std::vector<std::string>{"m|a", "m|b", "m2|", "m2|a", "m2|b"}));
  EXPECT_EQ(cell("SELECT count(*) FROM turns WHERE machine = 'm' AND conversation = ''"), "0");
  // Removing what does not exist is a success with the same null answer.
  EXPECT_EQ(ok("history_remove", {{"machine", "m"}, {"id", "never"}}), json::value(nullptr));

  ok("history_remove", {{"machine", "m"}, {"id", nullptr}});
  EXPECT_EQ(cell("SELECT count(*) FROM conversations WHERE machine = 'm'"), "0");
  EXPECT_EQ(cell("SELECT count(*) FROM turns WHERE machine = 'm'"), "0");
  // Three conversations with two turns each are still there for the other computer.
  EXPECT_EQ(cell("SELECT count(*) FROM turns WHERE machine = 'm2'"), "6");

  ok("history_remove", {{"machine", "m2"}});  // `id` left out: the same as null
  EXPECT_EQ(cell("SELECT count(*) FROM conversations"), "0");
  EXPECT_EQ(cell("SELECT count(*) FROM turns"), "0");
}

TEST_F(HistoryTest, PruneKeepsOnlyTheListedConversationsOneTransactionEach) {
  for (const char* id : {"a", "b", "c", "A"}) save("m", id, "{}", 1, numbered(1, 2));
  save("m2", "b", "{}", 1, numbered(1, 2));
  trace_statements();
  // "b" and "A" go: ids are compared with case, so "a" in the list does not protect "A". The
  // unknown "zzz" is ignored, and "b" of the other computer stays.
  EXPECT_EQ(ok("history_prune", {{"machine", "m"}, {"ids", {"a", "c", "zzz"}}}), json::value(nullptr));
  EXPECT_EQ(rows("SELECT machine, id FROM conversations ORDER BY machine, id"),
            (std::vector<std::string>{"m|a", "m|c", "m2|b"}));
  auto statements = traced();
  // Two conversations were removed, each in a transaction of its own; the kept ones cause none.
  EXPECT_EQ(std::count(statements.begin(), statements.end(), "BEGIN DEFERRED"), 2);
  EXPECT_EQ(std::count(statements.begin(), statements.end(), "COMMIT"), 2);

  // An empty list keeps nothing, so it removes each remaining conversation of this computer and
  // none of the others.
  ok("history_prune", {{"machine", "m"}, {"ids", json::array()}});
  EXPECT_EQ(rows("SELECT machine, id FROM conversations"), std::vector<std::string>{"m2|b"});
  EXPECT_EQ(cell("SELECT count(*) FROM turns WHERE machine = 'm'"), "0");
}

TEST_F(HistoryTest, ListAnswersTheSessionsOfOneComputer) {
  // A computer with nothing saved gives an empty array, not null or an error.
  EXPECT_EQ(ok("history_list", {{"machine", "m"}}), json::array());
  save("m", "a", "{\"a\":\"é\"}", 1, {});
  save("m", "b", "[1,2]", 1, {});
  save("m2", "c", "{\"c\":3}", 1, {});
  auto list = ok("history_list", {{"machine", "m"}}).as_array();
  std::vector<std::string> sessions;
  for (const auto& s : list) sessions.emplace_back(s.as_string());
  // Sorted before comparing, so the test does not depend on the order of the answer.
  std::sort(sessions.begin(), sessions.end());
  EXPECT_EQ(sessions, (std::vector<std::string>{"[1,2]", "{\"a\":\"é\"}"}));
}

TEST_F(HistoryTest, ClearEmptiesEverything) {
  save("m", "a", "{}", 1, numbered(1, 30));
  save("m2", "b", "{}", 1, numbered(1, 3));
  // Makes sure that there is something to clear, or the zero below would prove nothing.
  EXPECT_GT(size(), 0);
  EXPECT_EQ(ok("history_clear"), json::value(nullptr));
  EXPECT_EQ(size(), 0);
  EXPECT_EQ(ok("history_list", {{"machine", "m"}}), json::array());
  EXPECT_EQ(cell("SELECT count(*) FROM turns"), "0");
}

TEST_F(HistoryTest, RecordsAlsoArriveAsArraysOfTheirValues) {
  // The position decides the field: id, session, syncRev for the conversation, and id, seq, rev,
  // cursor, data for a turn. Boost.JSON makes an array of a braced list unless each element is a
  // pair that starts with a string, so these lists do become arrays.
  ok("history_save", {{"machine", "m"},
                      {"conversation", {"c", "{}", 5}},
                      {"turns", {{"t1", 1, 1, nullptr, "one"}, {"t2", 2, 1, "cur", "two"}}},
                      {"replace", false},
                      {"keep", json::array()}});
  EXPECT_EQ(rows("SELECT id, seq, rev, cursor, data FROM turns ORDER BY seq"),
            (std::vector<std::string>{"t1|1|1|NULL|one", "t2|2|1|cur|two"}));
  EXPECT_EQ(cell("SELECT sync_rev FROM conversations"), "5");

  // Keys the records do not know are ignored.
  ok("history_save", {{"machine", "m"},
                      {"conversation", {{"title", "x"}, {"id", "d"}, {"session", "{}"}, {"syncRev", 1}}},
                      {"turns", {{{"id", "t"}, {"seq", 1}, {"rev", 1}, {"data", "d"}, {"extra", {1, 2}}}}},
                      {"replace", true},
                      {"keep", {"d"}},
                      {"unused", 1}});
  // The cursor key was left out, and the column holds NULL, as with an explicit null.
  EXPECT_EQ(cell("SELECT id, cursor FROM turns WHERE conversation = 'd'"), "t|NULL");
}

TEST_F(HistoryTest, ArgumentErrorsNameTheKeyAndTouchNoFile) {
  struct Case {
    const char* command;
    const char* args;
    const char* error;
  };
  // Holds the key and its value. The key with its quotes and colon is 15 characters long, so
  // substr(15) below yields the value alone for save_with(), which writes the key itself.
  const std::string good_conv = R"("conversation":{"id":"c","session":"{}","syncRev":1})";
  const std::string rest = R"("replace":false,"keep":[])";
  // Builds complete arguments around the two parts under test, so a case has one fault and the
  // expected message cannot come from another key.
  auto save_with = [&](const std::string& conversation, const std::string& turns) {
    return R"({"machine":"m","conversation":)" + conversation + R"(,"turns":)" + turns + "," + rest + "}";
  };
  // Starts with the backtick that closes the key name, so a case appends it directly after the
  // name.
  const std::string tail = "` for command `history_save`: ";
  struct Built {
    std::string command, args, error;
  };
  // The numbers are chosen for their limits: 9223372036854775808 is one more than the largest i64,
  // and -1e3 counts as a floating point number although its value is whole, so the message shows
  // it as -1000.0.
  std::vector<Built> cases = {
      {"history_save", save_with(R"(["c","{}"])", "[]"),
       "invalid args `conversation" + tail + "invalid length 2, expected struct Conversation with 3 elements"},
      {"history_save", save_with(R"(["c","{}",1,2])", "[]"),
       "invalid args `conversation" + tail + "invalid length 4, expected fewer elements in array"},
      {"history_save", save_with(R"({"session":"{}","syncRev":1})", "[]"),
       "invalid args `conversation" + tail + "missing field `id`"},
      {"history_save", save_with(R"({"id":"c","session":"{}"})", "[]"),
       "invalid args `conversation" + tail + "missing field `syncRev`"},
      {"history_save", save_with(R"("c")", "[]"),
       "invalid args `conversation" + tail + "invalid type: string \"c\", expected struct Conversation"},
      {"history_save", save_with(R"({"id":"c","session":"{}","syncRev":1.5})", "[]"),
       "invalid args `conversation" + tail + "invalid type: floating point `1.5`, expected i64"},
      {"history_save", save_with(R"({"id":"c","session":"{}","syncRev":9223372036854775808})", "[]"),
       "invalid args `conversation" + tail + "invalid value: integer `9223372036854775808`, expected i64"},
      {"history_save", save_with(R"({"id":7,"session":"{}","syncRev":1})", "[]"),
       "invalid args `conversation" + tail + "invalid type: integer `7`, expected a string"},
      {"history_save", save_with(good_conv.substr(15), R"({"id":"t"})"),
       "invalid args `turns" + tail + "invalid type: map, expected a sequence"},
      {"history_save", save_with(good_conv.substr(15), R"([["t",1,1,null]])"),
       "invalid args `turns" + tail + "invalid length 4, expected struct Turn with 5 elements"},
      {"history_save", save_with(good_conv.substr(15), R"([["t",1,1,null,"d",0]])"),
       "invalid args `turns" + tail + "invalid length 6, expected fewer elements in array"},
      {"history_save", save_with(good_conv.substr(15), R"([{"id":"t","seq":1,"rev":1}])"),
       "invalid args `turns" + tail + "missing field `data`"},
      {"history_save", save_with(good_conv.substr(15), R"([{"id":"t","seq":1,"rev":1,"cursor":5,"data":"d"}])"),
       "invalid args `turns" + tail + "invalid type: integer `5`, expected a string"},
      {"history_save", save_with(good_conv.substr(15), R"([{"id":"t","seq":-1e3,"rev":1,"data":"d"}])"),
       "invalid args `turns" + tail + "invalid type: floating point `-1000.0`, expected i64"},
      {"history_save", save_with(good_conv.substr(15), R"([true])"),
       "invalid args `turns" + tail + "invalid type: boolean `true`, expected struct Turn"},
      {"history_save", R"({"machine":"m",)" + good_conv + R"(,"turns":[],"keep":[]})",
       "invalid args `replace" + tail + "command history_save missing required key replace"},
      {"history_load", R"({"machine":"m","id":"c","before":1.5,"limit":1})",
       "invalid args `before` for command `history_load`: invalid type: floating point `1.5`, expected i64"},
      {"history_load", R"({"machine":"m","id":"c"})",
       "invalid args `limit` for command `history_load`: command history_load missing required key limit"},
      {"history_remove", R"({"id":"c"})",
       "invalid args `machine` for command `history_remove`: command history_remove missing required key machine"},
      {"history_prune", R"({"machine":"m","ids":["a",1]})",
       "invalid args `ids` for command `history_prune`: invalid type: integer `1`, expected a string"},
      {"history_list", R"({"machine":null})",
       "invalid args `machine` for command `history_list`: invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // The arguments go in as text and not as a JSON value, so the spelling of numbers such as -1e3
    // reaches the command's own parser.
    auto r = qel::test::call(app, c.command, c.args);
    EXPECT_TRUE(r.is_error());
    EXPECT_EQ(r.error(), c.error);
  }
  // Arguments are checked before the database is opened, so not even its folder exists. This holds
  // only as long as the test runs no successful command first.
  EXPECT_FALSE(fs::exists(db_path().parent_path()));
}

}  // namespace
}  // namespace qel::history::test
