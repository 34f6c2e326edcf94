// Opening the database: creation, replacing files that are not our database, damage met while
// working, and the serialisation of concurrent commands.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "history_fixture.hpp"

// Runs history commands through the fixture against a database file on disk, and spoils, replaces
// or locks that file between commands. The shared state is store().connection: while it is set, a
// command works on the open database, and resetting it sends the next command back through the
// opening path. Tests therefore reset it before planting a file that must be met on opening, and
// leave it set when damage must be met by a running query. Afterwards they compare the command's
// answer or exact error text with what is left on disk, so both the message and the fate of the
// file are pinned.
extern char** environ;

namespace qel::history::test {
namespace {

namespace fs = std::filesystem;

// Replaces whatever the file held. The parent folder must already exist, because opening the
// stream does not create it.
void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The fixed seed gives the same bytes on each run, so a failing case can be repeated.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Writes a database with an extra table and one row, then lets `finish` spoil it.
void make_foreign_database(const fs::path& p, const std::string& finish) {
  // SQLite creates a missing file but not a missing folder. The text in `finish` runs last, when
  // the table and its row already exist.
  fs::create_directories(p.parent_path());
  exec_on(p, "CREATE TABLE old (x); INSERT INTO old VALUES (42); " + finish);
}

// Overwrites every page after the first with 0xff and moves the change counter, so that an open
// connection drops its cached pages and reads the damage.
void spoil_pages_after_first(const fs::path& p) {
  // The first page stays intact, so the file still carries a valid SQLite header and the damage
  // shows only when a later page is read. With 4096-byte pages, a file of 20480 bytes keeps bytes
  // 0 to 4095 and gets 16384 bytes of junk behind them.
  int fd = ::open(p.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  off_t end = ::lseek(fd, 0, SEEK_END);
  ASSERT_GT(end, 4096 * 2) << "the database should span several pages";
  std::string junk(static_cast<std::size_t>(end - 4096), '\xff');
  ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), 4096), static_cast<ssize_t>(junk.size()));
  // The change counter is four big-endian bytes at offset 24 of the header. Raising the last byte
  // is enough: SQLite compares the value for equality, so even 255 wrapping to 0 without a carry
  // counts as a change.
  unsigned char counter[4];
  ASSERT_EQ(::pread(fd, counter, 4, 24), 4);
  counter[3] = static_cast<unsigned char>(counter[3] + 1);
  ASSERT_EQ(::pwrite(fd, counter, 4, 24), 4);
  ::close(fd);
}

// Equal payloads make expected sizes easy to work out: turns_of(2, 10) gives t1 and t2 with 20
// bytes together.
std::vector<T> turns_of(int n, std::size_t bytes, const std::string& prefix = "t") {
  std::vector<T> out;
  for (int i = 1; i <= n; ++i) out.push_back(T{prefix + std::to_string(i), i, 1, std::nullopt, std::string(bytes, 'd')});
  return out;
}

TEST_F(HistoryTest, FirstCommandCreatesFolderFileAndSchema) {
  // Guards the premise: if the fixture had already made the folder, the size command below would
  // prove nothing about creating it.
  ASSERT_FALSE(fs::exists(db_path().parent_path()));
  EXPECT_EQ(size(), 0);
  EXPECT_TRUE(fs::is_regular_file(db_path()));
  EXPECT_EQ(cell("PRAGMA user_version"), "1");
  // The name filter leaves out the indexes SQLite makes by itself for primary keys, so just the
  // schema's own objects are compared.
  EXPECT_EQ(rows("SELECT type, name, tbl_name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name"),
            (std::vector<std::string>{"table|conversations|conversations", "table|turns|turns",
                                      "index|turns_seq|turns"}));
  // The last field is the column's place in the primary key, counted from 1, with 0 for a column
  // outside it.
  EXPECT_EQ(rows("SELECT name, type, \"notnull\", pk FROM pragma_table_info('conversations')"),
            (std::vector<std::string>{"machine|TEXT|1|1", "id|TEXT|1|2", "session|TEXT|1|0",
                                      "sync_rev|INTEGER|1|0", "opened_at|INTEGER|1|0", "size|INTEGER|1|0"}));
  EXPECT_EQ(rows("SELECT name, type, \"notnull\", pk FROM pragma_table_info('turns')"),
            (std::vector<std::string>{"machine|TEXT|1|1", "conversation|TEXT|1|2", "id|TEXT|1|3", "seq|INTEGER|1|0",
                                      "rev|INTEGER|1|0", "size|INTEGER|1|0", "cursor|TEXT|0|0",
                                      "data|TEXT|1|0"}));
  EXPECT_EQ(rows("SELECT name FROM pragma_index_info('turns_seq')"),
            (std::vector<std::string>{"machine", "conversation", "seq"}));
  // Default rollback journal: no pragma changes it.
  EXPECT_EQ(cell("PRAGMA journal_mode"), "delete");
}

TEST_F(HistoryTest, TheFolderAndTheDatabaseArePrivateWhateverTheUmask) {
  // Under this umask, default creation would give 0755 and 0644, so the modes expected below can't
  // come from the umask alone. The umask belongs to the whole process and is put back before the
  // checks.
  mode_t old = ::umask(022);
  EXPECT_EQ(size(), 0);
  save("m", "c", "{}", 1, turns_of(1, 10));
  ::umask(old);
  auto mode = [](const fs::path& p) {
    // The value for a failed stat lies outside 0777, so a missing file can't pass for one with the
    // right mode.
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 01000;
  };
  EXPECT_EQ(mode(db_path().parent_path()), 0700u);
  EXPECT_EQ(mode(db_path()), 0600u);
}

TEST_F(HistoryTest, ReopeningKeepsAnExistingDatabase) {
  save("m", "c", "{\"s\":1}", 3, turns_of(2, 10));
  store().connection.reset();  // as at the next start of the program
  EXPECT_EQ(ok("history_list", {{"machine", "m"}}), json::parse(R"(["{\"s\":1}"])"));
  // The session text is 7 bytes long and the two turns hold 10 bytes each.
  EXPECT_EQ(size(), 7 + 20);
}

struct ForeignFile {
  const char* name;
  std::function<void(const fs::path&)> make;
};

TEST_F(HistoryTest, FileThatIsNotOurDatabaseIsReplacedAndTheCommandProceeds) {
  // The first two cases are sound SQLite files that differ from ours in user_version, one above
  // and one below the expected 1. The others are not databases or can't be read as one.
  const ForeignFile cases[] = {
      {"user_version 2", [](const fs::path& p) { make_foreign_database(p, "PRAGMA user_version = 2;"); }},
      {"user_version -1", [](const fs::path& p) { make_foreign_database(p, "PRAGMA user_version = -1;"); }},
      {"text file",
       [](const fs::path& p) {
         fs::create_directories(p.parent_path());
         write_file(p, "these are my notes, not a database\n");
       }},
      {"random bytes",
       [](const fs::path& p) {
         fs::create_directories(p.parent_path());
         write_file(p, random_bytes(3 * 4096, 7));
       }},
      {"damaged pages",
       [](const fs::path& p) {
         fs::create_directories(p.parent_path());
         std::string rows = "CREATE TABLE old (x); INSERT INTO old VALUES (42);";
         // Forty blobs of 500 bytes come to about 20000 bytes, which passes the check for more
         // than two pages in spoil_pages_after_first.
         for (int i = 0; i < 40; ++i) rows += " INSERT INTO old VALUES (randomblob(500));";
         exec_on(p, rows);
         spoil_pages_after_first(p);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An open connection would go on using the deleted file, and the planted one would never be
    // met.
    store().connection.reset();
    history_delete_files(db_path());
    c.make(db_path());
    // The companions are written after `make`, so that the SQLite connection some cases open there
    // does not meet them first.
    write_file(db_path().string() + "-journal", random_bytes(600, 1));
    write_file(db_path().string() + "-wal", random_bytes(600, 2));

    // The command that meets the file proceeds on the new, empty database.
    EXPECT_EQ(ok("history_list", {{"machine", "m"}}), json::array());
    // Saving and listing again shows that the new database takes writes, which an empty list alone
    // would not.
    save("m", "c", "{}", 1, {});
    EXPECT_EQ(ok("history_list", {{"machine", "m"}}), json::parse(R"(["{}"])"));
    EXPECT_EQ(cell("PRAGMA user_version"), "1");
    EXPECT_EQ(cell("SELECT count(*) FROM sqlite_master WHERE name = 'old'"), "0");
    EXPECT_FALSE(fs::exists(db_path().string() + "-journal"));
    EXPECT_FALSE(fs::exists(db_path().string() + "-wal"));
  }
}

TEST_F(HistoryTest, CompanionThatCannotBeDeletedDoesNotStopTheOthers) {
  fs::create_directories(db_path().parent_path());
  write_file(db_path(), "not a database");
  write_file(db_path().string() + "-wal", "junk");
  // A non-empty folder where a companion file would be: unlinking it fails.
  fs::create_directories(db_path().string() + "-shm/inside");
  write_file(db_path().string() + "-journal", "junk");

  // The command succeeds although the -shm folder can't be unlinked, and both other companions are
  // gone.
  EXPECT_EQ(size(), 0);
  EXPECT_FALSE(fs::exists(db_path().string() + "-wal"));
  EXPECT_TRUE(fs::is_directory(db_path().string() + "-shm"));
  EXPECT_FALSE(fs::exists(db_path().string() + "-journal"));
  EXPECT_EQ(cell("PRAGMA user_version"), "1");
}

TEST_F(HistoryTest, ADatabaseThatCannotBeOpenedIsLeftAloneAndEveryCommandRetries) {
  // A folder at the database's path cannot be opened; it is no damaged database, so neither it
  // nor the companions are touched.
  fs::create_directories(db_path() / "inside");
  write_file(db_path().string() + "-journal", "a hot journal of someone else");
  EXPECT_EQ(fails("history_size"), "Could not open the local copy: unable to open database file");
  EXPECT_FALSE(store().connection);
  // The same error a second time shows that the command tried to open the file again instead of
  // using a half-open connection.
  EXPECT_EQ(fails("history_list", {{"machine", "m"}}), "Could not open the local copy: unable to open database file");
  EXPECT_TRUE(fs::exists(db_path() / "inside"));
  EXPECT_TRUE(fs::exists(db_path().string() + "-journal"));

  // Once the obstacle is gone the next command opens the database in the same store, with no
  // restart.
  fs::remove_all(db_path());
  fs::remove(db_path().string() + "-journal");
  EXPECT_EQ(size(), 0);
}

TEST_F(HistoryTest, FolderThatCannotBeCreatedFailsWithoutDeletingAnything) {
  fs::path data = app->root() / "data";
  // A regular file stands where a folder on the database's path should be, so creating the folder
  // fails with ENOTDIR, which is 20 on Linux.
  write_file(data, "a file where a folder should be");
  std::string expected = "Could not create " + db_path().parent_path().string() + ": Not a directory (os error 20)";
  EXPECT_EQ(fails("history_size"), expected);
  EXPECT_EQ(fails("history_clear"), expected);
  EXPECT_FALSE(store().connection);
  std::ifstream in(data);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "a file where a folder should be");
}

TEST_F(HistoryTest, DamageMetMidwayDiscardsTheDatabaseAndTheNextCommandStartsAfresh) {
  // About 40000 bytes of turns spread the database over several pages, so the load has to read
  // beyond the intact first one.
  save("m", "c", "{}", 1, turns_of(40, 1000));
  ASSERT_TRUE(store().connection);
  spoil_pages_after_first(db_path());

  // The message has no "Could not open" prefix because the error comes from a query on an open
  // connection. This command still fails; the fresh database appears with the next one.
  EXPECT_EQ(fails("history_load", {{"machine", "m"}, {"id", "c"}, {"limit", 20}}), "database disk image is malformed");
  EXPECT_FALSE(store().connection);
  EXPECT_FALSE(fs::exists(db_path()));

  EXPECT_EQ(size(), 0);
  EXPECT_EQ(ok("history_list", {{"machine", "m"}}), json::array());
  EXPECT_EQ(cell("PRAGMA user_version"), "1");
}

TEST_F(HistoryTest, OtherDatabaseErrorsKeepTheConnectionAndTheFile) {
  save("m", "c", "{}", 1, turns_of(1, 10));
  // A TEXT column stores a blob unconverted, so the wrong type really reaches the reader.
  exec_sql("UPDATE turns SET cursor = x'01'");  // a cursor that is not text
  EXPECT_EQ(fails("history_load", {{"machine", "m"}, {"id", "c"}, {"limit", 20}}),
            "column cursor holds a blob, expected text");
  EXPECT_TRUE(store().connection);
  // Two bytes of session and ten of turn data: the earlier failure cost neither the connection nor
  // the rows.
  EXPECT_EQ(size(), 12);

  // Text written by another program that is not UTF-8 is refused rather than passed on.
  exec_sql("UPDATE conversations SET session = CAST(x'7bff7d' AS TEXT)");
  EXPECT_EQ(fails("history_list", {{"machine", "m"}}), "column session holds text that is not valid UTF-8");
  EXPECT_TRUE(store().connection);
}

TEST_F(HistoryTest, ConcurrentCommandsNeverInterleave) {
  // The connection has no mutex of its own: interleaved use would break transactions.
  constexpr int threads = 6, rounds = 15;
  std::vector<std::thread> pool;
  // Worker threads only count failures; the main thread checks the total after joining them.
  std::atomic<int> failures{0};
  for (int w = 0; w < threads; ++w) {
    pool.emplace_back([&, w] {
      std::string id = "c" + std::to_string(w);
      for (int i = 1; i <= rounds; ++i) {
        // Each thread keeps to one conversation and saves between 1 and 5 turns a round, 5 in
        // round 4 and 1 in round 5, under a new id prefix each time.
        auto args = save_args("m", id, "{\"n\":" + std::to_string(i) + "}", i, turns_of(i % 5 + 1, 300, "t" + std::to_string(i)));
        if (call("history_save", args).is_error()) ++failures;
        if (call("history_load", json::object{{"machine", "m"}, {"id", id}, {"limit", 3}}).is_error()) ++failures;
        if (call("history_size").is_error()) ++failures;
      }
    });
  }
  for (auto& t : pool) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(cell("SELECT count(*) FROM conversations"), std::to_string(threads));
  // Counts conversations whose stored size differs from the session length plus the sizes of their
  // turns. Without COALESCE, a conversation with no turns would compare with NULL and drop out of
  // the count unnoticed.
  EXPECT_EQ(cell("SELECT count(*) FROM conversations c WHERE size != length(session) + "
                 "(SELECT COALESCE(SUM(size), 0) FROM turns t WHERE t.machine = c.machine AND t.conversation = c.id)"),
            "0");
}

// A second process holding the database in an exclusive transaction: started with pipes on its
// standard input and output.
struct LockHolder {
  // Stays -1 when a pipe or the spawn fails, which the test checks before it reads from the
  // holder.
  pid_t pid = -1;
  int to = -1, from = -1;

  explicit LockHolder(const fs::path& db) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // The child must not keep the parent's pipe ends: holding a write end of its own input, it
    // would never see end of file there.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string program = QEL_LOCK_HOLDER, path = db.string();
    char* argv[] = {program.data(), path.data(), nullptr};
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to = in[1];
    from = out[0];
  }
  ~LockHolder() {
    // Closing the holder's input comes before waitpid, so a holder still waiting for a line gets
    // end of file instead of keeping this process waiting for it.
    if (to >= 0) ::close(to);
    if (from >= 0) ::close(from);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
  // Blocks until a newline or end of file. The parent has closed its copy of the write end, so a
  // holder that dies gives an empty or partial line rather than a hang.
  std::string line() {
    std::string text;
    char c;
    while (::read(from, &c, 1) == 1 && c != '\n') text += c;
    return text;
  }
  // Lets the holder commit; answers what it printed then.
  std::string release() {
    (void)!::write(to, "\n", 1);
    return line();
  }
};

// Answers 0 for a missing file. An unchanged inode tells a database that was kept from one deleted
// and created again at the same path.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(HistoryTest, ADatabaseLockedByAnotherProcessPastTheBusyWaitFailsAndIsKept) {
  save("m", "c", "{\"s\":1}", 1, turns_of(1, 10));
  store().connection.reset();  // this process starts afresh while another one writes
  ino_t before = inode_of(db_path());

  LockHolder holder(db_path());
  ASSERT_GT(holder.pid, 0);
  // Waiting for this line is needed: without it the command below could open the database before
  // the lock is taken.
  ASSERT_EQ(holder.line(), "locked");
  EXPECT_EQ(fails("history_list", {{"machine", "m"}}), "Could not open the local copy: database is locked");
  EXPECT_FALSE(store().connection);
  EXPECT_EQ(inode_of(db_path()), before);
  // Reading the answer makes sure the transaction has ended before the next command tries to open
  // the file.
  EXPECT_EQ(holder.release(), "committed");

  // Once the other process is done, the same database opens with its conversation.
  EXPECT_EQ(ok("history_list", {{"machine", "m"}}), json::parse(R"(["{\"s\":1}"])"));
  EXPECT_EQ(inode_of(db_path()), before);
}

}  // namespace
}  // namespace qel::history::test
