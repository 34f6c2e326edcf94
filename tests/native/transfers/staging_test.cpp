// The staging commands through the real dispatcher, against real files in a fresh data folder.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "transfers_test_support.hpp"

namespace qel::test {
namespace {

namespace fs = std::filesystem;

// Sends the transfer commands by name with hand-built JSON arguments and compares each reply or
// exact error text with what is then on disk. The fixture wraps the size, read, append and stage
// commands; digest, discard and list are called directly. Tests also plant and inspect files
// through staged_path, without going through a command, so the folder is the state shared between
// the two sides. Order matters inside a test: asking for a size creates an empty staged file,
// while reading, listing, digesting and discarding do not.
constexpr std::size_t chunk = 4194304;
// The system's text and number for ENOENT, expected for a staged file that is absent and for a
// source path that leads nowhere.
const std::string not_found = "No such file or directory (os error 2)";
const std::string refused_source = "Choose a regular file up to 20 GiB";

// Hashes bytes held in memory, giving a digest to compare with the one a command computes from a
// file. The result is lower-case hex, two digits per byte, so 64 characters.
std::string sha256_hex(const std::string& bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  std::string out;
  // Two hex digits and the terminating zero that snprintf writes.
  char buf[3];
  for (unsigned char c : d) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

// gtest builds a new fixture object for each test, so every test starts with its own TestApp. The
// wrappers return the whole CallResult, leaving the test to look at either the body or the error.
class Staging : public ::testing::Test {
 protected:
  std::shared_ptr<TestApp> app = std::make_shared<TestApp>();
  // Only computes the path. It must name the same folder as staged_path, since tests use both for
  // the same files.
  fs::path staging() const { return *app->app_data_dir() / "transfers"; }
  CallResult size(const std::string& id) { return call(app, "transfer_size", R"({"id":)" + quoted(id) + "}"); }
  // Both numbers are unsigned 64-bit and go into the JSON unquoted, so a test can ask for an
  // offset of 2^63, which no signed file offset can hold.
  CallResult read(const std::string& id, std::uint64_t offset, std::uint64_t length) {
    return call(app, "transfer_read",
                R"({"id":)" + quoted(id) + R"(,"offset":)" + std::to_string(offset) + R"(,"length":)" +
                    std::to_string(length) + "}");
  }
  // The data travels as a JSON array of decimal byte values: "hi" is sent as [104,105].
  CallResult append(const std::string& id, std::uint64_t offset, const std::string& data) {
    return call(app, "transfer_append",
                R"({"id":)" + quoted(id) + R"(,"offset":)" + std::to_string(offset) + R"(,"data":)" + bytes_json(data) + "}");
  }
  CallResult stage(const std::string& id, const std::string& source) {
    return call(app, "transfer_stage", R"({"id":)" + quoted(id) + R"(,"source":)" + quoted(source) + "}");
  }
};

// Goes over the table twice, refused ids first. A valid id makes transfer_size create the folder,
// so the check that no folder exists has to come between the two passes.
TEST_F(Staging, TransferIdsAreCheckedBeforeAnythingIsCreated) {
  struct Case {
    std::string id;
    bool valid;
  };
  // Accepted ids have 32 to 36 bytes, all hex digits or hyphens. The ../ row has 35 bytes, so its
  // length is fine and only its characters get it refused.
  const Case cases[] = {
      {std::string(31, 'a'), false},
      {std::string(32, 'a'), true},
      {"01234567-89AB-CDEF-0123-456789ABCDEF", true},  // 36, upper case kept
      {std::string(37, 'a'), false},
      {"--0123456789abcdef0123456789abcd--", true},     // hyphens anywhere
      {std::string(31, 'a') + "g", false},
      {std::string(31, 'a') + " ", false},
      {std::string(30, 'a') + "\xC3\xA9", false},       // 32 bytes, one of them non-ASCII
      {"../../../../../../../../../../etc/x", false},
      {"/tmp/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"", false},
  };
  for (const auto& c : cases) {
    if (c.valid) continue;
    auto r = size(c.id);
    EXPECT_EQ(r.error(), "Invalid transfer ID") << c.id;
  }
  EXPECT_FALSE(fs::exists(staging())) << "a refused id created the staging folder";
  for (const auto& c : cases) {
    if (!c.valid) continue;
    auto r = size(c.id);
    ASSERT_FALSE(r.is_error()) << c.id << ": " << r.error();
    // A valid id with nothing staged has size 0, and asking creates the empty file checked on the
    // next line.
    EXPECT_EQ(r.reply.body, "0") << c.id;
    EXPECT_TRUE(fs::is_regular_file(staged_path(*app, c.id))) << c.id;
  }
  // Exactly the staged files of the valid ids, nothing else.
  EXPECT_EQ(std::distance(fs::directory_iterator(staging()), fs::directory_iterator()), 3);
}

// The two commands check in a different order, which the rows with both a bad id and an oversized
// chunk show: read reports the chunk first, append the id first.
TEST_F(Staging, ChunkBoundsOfReadAndAppend) {
  // Ten bytes over a full chunk, so a read of 4194304 bytes at offset 10 ends exactly on the last
  // byte, 4194314.
  const std::string content = pattern(chunk + 10);
  write_file(staged_path(*app, id_a), content);
  const std::string bad_id = "not-an-id";
  struct ReadCase {
    std::uint64_t length;
    std::string id;
    std::string error;  // empty: succeeds
  };
  for (const auto& c : {ReadCase{chunk, id_a, ""}, ReadCase{chunk + 1, id_a, "Chunk too large"},
                        ReadCase{chunk + 1, bad_id, "Chunk too large"}, ReadCase{chunk, bad_id, "Invalid transfer ID"}}) {
    auto r = read(c.id, 10, c.length);
    if (c.error.empty()) {
      ASSERT_EQ(r.reply.kind, lib::Reply::Kind::bytes) << r.error();
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of four megabytes,
      // as EXPECT_EQ would.
      EXPECT_TRUE(r.reply.body == content.substr(10)) << "wrong bytes";
    } else {
      EXPECT_EQ(r.error(), c.error) << c.length << " " << c.id;
    }
  }

  struct AppendCase {
    std::size_t size;
    std::string id;
    std::string error;
  };
  // The accepted row must stay last: the refused rows check that no file exists for id_b, and this
  // one creates it.
  for (const auto& c : {AppendCase{chunk + 1, bad_id, "Invalid transfer ID"},
                        AppendCase{chunk + 1, id_b, "Chunk too large"}, AppendCase{chunk, id_b, ""}}) {
    auto r = append(c.id, 0, pattern(c.size, 7));
    if (c.error.empty()) {
      ASSERT_FALSE(r.is_error()) << r.error();
      EXPECT_EQ(r.reply.body, "null");
      EXPECT_TRUE(read_file(staged_path(*app, id_b)) == pattern(chunk, 7));
    } else {
      EXPECT_EQ(r.error(), c.error) << c.size << " " << c.id;
      EXPECT_FALSE(fs::exists(staged_path(*app, id_b))) << "a refused chunk was written";
    }
  }
}

// A read returns exactly the length asked for or fails; it never comes back short. With 100 bytes
// staged, 95+10 would need 105 and is an error, although five bytes are there.
TEST_F(Staging, ReadsAtAndAcrossTheEnd) {
  const std::string content = pattern(100);
  write_file(staged_path(*app, id_a), content);
  struct Case {
    std::uint64_t offset, length;
    std::string expect;  // the bytes, or the error text when `error`
    // Needed as a separate flag because an empty `expect` is also the correct result of a
    // successful read of length 0.
    bool error;
  };
  const Case cases[] = {
      {0, 100, content, false},
      {90, 10, content.substr(90), false},
      {95, 10, "failed to fill whole buffer", true},
      {100, 0, "", false},
      {1000000, 0, "", false},                                      // beyond the end, nothing asked
      {1000000, 1, "failed to fill whole buffer", true},
      {9223372036854775808ull, 0, "Invalid argument (os error 22)", true},  // beyond what a seek takes
  };
  for (const auto& c : cases) {
    auto r = read(id_a, c.offset, c.length);
    if (c.error) {
      EXPECT_EQ(r.error(), c.expect) << c.offset << "+" << c.length;
    } else {
      ASSERT_EQ(r.reply.kind, lib::Reply::Kind::bytes) << c.offset << "+" << c.length << ": " << r.error();
      EXPECT_TRUE(r.reply.body == c.expect) << c.offset << "+" << c.length;
    }
  }
  EXPECT_EQ(read_file(staged_path(*app, id_a)), content);

  // Even a read of no bytes needs the file to exist, unlike the zero-length read beyond the end of
  // an existing file above.
  auto missing = read(id_b, 0, 0);
  EXPECT_EQ(missing.error(), not_found);
  EXPECT_FALSE(fs::exists(staged_path(*app, id_b))) << "reading created a staged file";
}

// The length of the staged file is the only offset append accepts, and transfer_size reports that
// length, so a caller can resume from it.
TEST_F(Staging, AppendsOnlyAtTheCurrentLengthAndResumeFromTransferSize) {
  EXPECT_EQ(size(id_a).reply.body, "0");
  EXPECT_TRUE(fs::exists(staged_path(*app, id_a)));
  ASSERT_EQ(append(id_a, 0, "hello").reply.body, "null");
  // With five bytes staged, 4 would overlap, 6 would leave a gap and 0 would start over. All are
  // refused, and the file stays as it was.
  for (std::uint64_t offset : {4ull, 6ull, 0ull}) {
    EXPECT_EQ(append(id_a, offset, "XX").error(), "Local download offset changed") << offset;
  }
  EXPECT_EQ(read_file(staged_path(*app, id_a)), "hello");
  EXPECT_EQ(size(id_a).reply.body, "5");
  EXPECT_EQ(append(id_a, 5, " world").reply.body, "null");
  // 5 bytes of "hello" and 6 of " world" put the end at 11.
  EXPECT_EQ(append(id_a, 11, "").reply.body, "null");  // empty chunk at the right offset
  EXPECT_EQ(read_file(staged_path(*app, id_a)), "hello world");

  // An empty chunk at 0 creates the staged file; at any other offset it creates nothing usable.
  EXPECT_EQ(append(id_b, 0, "").reply.body, "null");
  EXPECT_TRUE(fs::is_regular_file(staged_path(*app, id_b)));
}

TEST_F(Staging, DiscardAndDigest) {
  // Must run before transfer_size below creates the file; discarding an absent one counts as
  // success.
  EXPECT_EQ(call(app, "transfer_discard", R"({"id":")" + id_a + R"("})").reply.body, "null");  // nothing staged
  EXPECT_EQ(call(app, "transfer_digest", R"({"id":")" + id_a + R"("})").error(), not_found);
  EXPECT_EQ(size(id_a).reply.body, "0");
  // The well-known SHA-256 of empty input, as the file just created has no bytes.
  EXPECT_EQ(call(app, "transfer_digest", R"({"id":")" + id_a + R"("})").json(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Longer than one digest block and not a multiple of it.
  const std::string content = pattern(3 * 262144 + 17);
  // 3 * 262144 + 17 is 786449 bytes, so a final partial block of 17 bytes has to be hashed as
  // well.
  write_file(staged_path(*app, id_a), content);
  EXPECT_EQ(call(app, "transfer_digest", R"({"id":")" + id_a + R"("})").json().as_string(), sha256_hex(content));
  EXPECT_EQ(call(app, "transfer_discard", R"({"id":")" + id_a + R"("})").reply.body, "null");
  EXPECT_FALSE(fs::exists(staged_path(*app, id_a)));
}

// An entry is listed only if its name is a valid id, it is a regular file and it is older than
// this run. The entries below break these conditions in different ways.
TEST_F(Staging, ListsTheIdsOfTheStagedFilesLeftFromAnEarlierRunAndNothingElse) {
  auto list = [&] { return call(app, "transfer_list", "{}"); };
  auto empty = list();
  ASSERT_FALSE(empty.is_error()) << empty.error();
  EXPECT_EQ(empty.reply.body, "[]");
  EXPECT_FALSE(fs::exists(staging())) << "listing creates no staging folder";

  // Files of an earlier run are older than this process; one staged since is not listed, as its
  // transfer's record may not be stored yet.
  const auto earlier = fs::file_time_type::clock::now() - std::chrono::hours(1);
  write_file(staged_path(*app, id_a), "a");
  write_file(staged_path(*app, id_b), "");
  // The time is set after writing, since writing the file would bring it back to now.
  fs::last_write_time(staged_path(*app, id_a), earlier);
  fs::last_write_time(staged_path(*app, id_b), earlier);
  // A valid id on a regular file, so its recent time alone keeps it off the list.
  const std::string fresh(32, 'f');
  write_file(staging() / fresh, "staged by this run");
  write_file(staging() / "notes.txt", "not a transfer");
  write_file(staging() / std::string(31, 'c'), "too short for an id");
  // These two are made old so that only their names can exclude them.
  fs::last_write_time(staging() / "notes.txt", earlier);
  fs::last_write_time(staging() / std::string(31, 'c'), earlier);
  fs::create_directory(staging() / std::string(32, 'd'));
  // Leads to a regular file an hour old under a valid id, so a check that followed links would
  // list it.
  fs::create_symlink(staged_path(*app, id_a), staging() / std::string(32, 'e'));
  // id_b comes first in byte order: both begin with 01234567, then '-' sorts before '8'. Its empty
  // file is listed like any other.
  EXPECT_EQ(list().reply.body, "[\"" + id_b + "\",\"" + id_a + "\"]");

  ASSERT_EQ(call(app, "transfer_discard", R"({"id":")" + id_a + R"("})").reply.body, "null");
  EXPECT_EQ(list().reply.body, "[\"" + id_b + "\"]");
}

TEST_F(Staging, StagesACopyAndReportsNameSizeAndDigest) {
  const fs::path source = app->root() / "src" / "report 2024.pdf";
  const std::string content = pattern(3 * 1024 * 1024 + 5, 1);
  write_file(source, content);
  // 5 MiB against a source of 3 MiB and 5 bytes: if staging wrote over the old file without
  // dropping its tail, the comparison below would fail.
  write_file(staged_path(*app, id_b), pattern(5 * 1024 * 1024, 2));  // an older, longer staged file
  auto r = stage(id_b, source);
  ASSERT_FALSE(r.is_error()) << r.error();
  // The whole body is compared as text, which also fixes the key order and the lack of spaces.
  EXPECT_EQ(r.reply.body, R"({"name":"report 2024.pdf","size":)" + std::to_string(content.size()) + R"(,"sha256":")" +
                              sha256_hex(content) + R"("})");
  EXPECT_TRUE(read_file(staged_path(*app, id_b)) == content);
  EXPECT_EQ(read_file(source), content);

  // Through a link: the target's bytes under the link's own name.
  fs::create_symlink(source, app->root() / "src" / "link.bin");
  auto linked = stage(id_a, (app->root() / "src" / "link.bin").string());
  ASSERT_FALSE(linked.is_error()) << linked.error();
  EXPECT_EQ(linked.json().at("name"), "link.bin");
  EXPECT_EQ(linked.json().at("sha256").as_string(), sha256_hex(content));

  // An empty file stages too.
  write_file(app->root() / "src" / "empty", "");
  // Replaces the linked copy just staged under id_a, so size 0 also shows that nothing of it
  // remains.
  auto empty = stage(id_a, (app->root() / "src" / "empty").string());
  EXPECT_EQ(empty.reply.body,
            R"({"name":"empty","size":0,"sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"})");
}

// Every refusal has to come before the staged file is touched, so the content planted under id_a
// must survive each row.
TEST_F(Staging, RefusedSourcesLeaveTheStagedFileAlone) {
  const fs::path dir = app->root() / "src";
  fs::create_directories(dir / "folder");
  fs::create_symlink(dir / "folder", dir / "folder-link");
  fs::create_symlink(dir / "gone", dir / "dangling");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Binding is enough to create the socket file; nothing has to listen on it.
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = (dir / "sock").string();
  // sun_path is a small fixed array. The strict comparison leaves room for the terminating zero
  // that strcpy adds.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  write_file(staged_path(*app, id_a), "keep me");
  struct Case {
    std::string source;
    std::string error;
  };
  // Links are followed before the kind is judged: one to a folder is refused as a folder, a
  // dangling one is simply not found. A leading ~ is not expanded, so that path counts as
  // relative.
  const Case cases[] = {
      {(dir / "folder").string(), refused_source},
      {(dir / "folder-link").string(), refused_source},
      {(dir / "fifo").string(), refused_source},  // would block forever if it were copied
      {sock_path, refused_source},
      {"/dev/zero", refused_source},              // would never end
      {(dir / "missing").string(), not_found},
      {(dir / "dangling").string(), not_found},
      {"relative/file.txt", "Expected an absolute path"},
      {"", "Expected an absolute path"},
      {"~/file.txt", "Expected an absolute path"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stage(id_a, c.source).error(), c.error) << c.source;
    EXPECT_EQ(read_file(staged_path(*app, id_a)), "keep me") << c.source;
  }
  ::close(sock);
  // Both arguments are wrong here, and the id is the one reported.
  EXPECT_EQ(stage("nope", (dir / "folder").string()).error(), "Invalid transfer ID");
}

TEST_F(Staging, TheTwentyGibibyteBoundWithASparseFile) {
  // 20 * 1024 * 1024 * 1024 bytes, the largest size still accepted.
  const std::uint64_t bound = 21474836480ull;
  const fs::path source = app->root() / "big.img";
  for (std::uint64_t length : {bound + 1, bound}) {
    int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Extending by ftruncate sets the reported size without writing data, so the file takes up
    // almost no disk space.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(length)), 0);
    ::close(fd);
    // A folder where the staged file would go makes the copy fail at once, which shows whether
    // the size check let the source through without copying 20 GiB.
    fs::create_directories(staged_path(*app, id_a));
    auto r = stage(id_a, source.string());
    if (length > bound) {
      EXPECT_EQ(r.error(), refused_source);
    } else {
      // EISDIR from the folder in the way means that the size check was passed and the copy was
      // attempted.
      EXPECT_EQ(r.error(), "Is a directory (os error 21)");
    }
    EXPECT_TRUE(fs::is_directory(staged_path(*app, id_a)));
  }
}

// The writer thread appends single bytes while the source is being staged. Only EXPECT is used
// while it runs: a failed ASSERT would return early and destroy a joinable std::thread, which ends
// the process.
TEST_F(Staging, ASourceWrittenDuringTheCopyIsRefusedAndNotStaged) {
  const fs::path source = app->root() / "growing.log";
  write_file(source, pattern(8 * 1024 * 1024));
  std::atomic<bool> stop{false};
  // Counts only writes that succeeded, so waiting for 100 of them proves that the file is already
  // growing.
  std::atomic<std::uint64_t> writes{0};
  std::thread writer([&] {
    int fd = ::open(source.c_str(), O_WRONLY | O_APPEND);
    while (!stop) {
      if (::write(fd, "x", 1) == 1) ++writes;
    }
    ::close(fd);
  });
  while (writes < 100) std::this_thread::yield();
  // The writer appends without pause; a staging run that sees no change is only possible when
  // the writer was not scheduled at all during it, so a few attempts make this certain.
  bool refused = false;
  for (int attempt = 0; attempt < 50 && !refused; ++attempt) {
    auto r = stage(id_a, source.string());
    if (r.is_error()) {
      EXPECT_EQ(r.error(), "File changed while preparing the upload; upload it again");
      // Unlike a source refused at the start, this one leaves no staged file at all, not even a
      // copy from an earlier attempt that went through.
      EXPECT_FALSE(fs::exists(staged_path(*app, id_a))) << "the changed copy was kept";
      refused = true;
    }
  }
  // The writer must be stopped and joined before the last staging run, which needs a source that
  // no longer changes.
  stop = true;
  writer.join();
  EXPECT_TRUE(refused) << "a source that kept growing was staged every time";
  // Once it is quiet again, it stages.
  auto r = stage(id_a, source.string());
  ASSERT_FALSE(r.is_error()) << r.error();
  EXPECT_EQ(r.json().at("sha256").as_string(), sha256_hex(*read_file(source)));
}

// Arguments are decoded one after another, and the first that fails is reported before the command
// looks at any value. The id "x" is invalid, yet none of these errors mentions it.
TEST_F(Staging, ArgumentsArePulledInOrder) {
  EXPECT_EQ(call(app, "transfer_stage", "{}").error(),
            "invalid args `id` for command `transfer_stage`: command transfer_stage missing required key id");
  EXPECT_EQ(call(app, "transfer_stage", R"({"id":"x"})").error(),
            "invalid args `source` for command `transfer_stage`: command transfer_stage missing required key source");
  // The length is far above the chunk limit as well, but the offset fails to decode first.
  EXPECT_EQ(call(app, "transfer_read", R"({"id":"x","offset":-1,"length":99999999})").error(),
            "invalid args `offset` for command `transfer_read`: invalid value: integer `-1`, expected u64");
  EXPECT_EQ(call(app, "transfer_append", R"({"id":"x","offset":0,"data":[256]})").error(),
            "invalid args `data` for command `transfer_append`: invalid value: integer `256`, expected u8");
}

}  // namespace
}  // namespace qel::test
