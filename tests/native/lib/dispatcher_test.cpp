/*
 * Commands are called by name and the reply is caught through a callback, mostly against small
 * tables built inside each test. Main-thread commands answer before the dispatcher returns, while
 * task commands run on a worker, may hand blocking work to a separate pool and answer later. The
 * tests pin down that difference, along with the order of answers, the handling of bad arguments
 * and the form of raw byte replies. The last one runs the real transfer_append command to compare
 * oversized data with data left unread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "lib/dispatcher.hpp"
#include "runtime/runtime.hpp"
#include "support/test_app.hpp"

namespace qel::lib {
namespace {

using test::call;
using test::TestApp;

// For valid JSON only, since the parse result is dereferenced without a check.
Payload json(const std::string& text) { return *Payload::json(text); }

// Names must match exactly, including case and surrounding whitespace. An unknown name is reported
// as not handled, which is different from an error reply.
TEST(Dispatcher, UnknownNamesAreNotHandled) {
  auto app = std::make_shared<TestApp>();
  for (const char* name : {"Updater_configured", "UPDATER_CONFIGURED", "updater_configured ", " updater_configured",
                           "updater_configured\n", "", "plugin:process|exit", "nope"}) {
    auto r = call(app, command_table(), name, json("{}"));
    EXPECT_FALSE(r.handled) << '"' << name << '"';
  }
}

// The unused key shows that surplus arguments do not disturb a command that takes none.
TEST(Dispatcher, UpdaterConfiguredAnswersTrueWithThisConfiguration) {
  auto app = std::make_shared<TestApp>();
  auto r = call(app, "updater_configured", R"({"unused":1})");
  ASSERT_TRUE(r.handled);
  EXPECT_EQ(r.reply.kind, Reply::Kind::json);
  EXPECT_EQ(r.reply.body, "true");
}

TEST(Dispatcher, MainThreadCommandAnswersBeforeReturning) {
  CommandTable table;
  std::thread::id ran_on;
  add_main_command(table, "here", [&](CommandContext& ctx) -> CommandResult {
    ran_on = std::this_thread::get_id();
    // On a bad argument the macro leaves the command with the error, so the code after it can use
    // v as a plain value.
    QEL_ARG(v, ctx.args.text("value"));
    return boost::json::value(v + "!");
  });
  auto app = std::make_shared<TestApp>();
  bool answered = false;
  Reply got{Reply::Kind::error, ""};
  // Plain variables are enough for the callback, because it is expected to run on this same thread
  // before the call returns.
  bool handled = command_dispatcher(table, Call{"here", json(R"({"value":"hi"})"), app, [&](Reply r) {
                                      answered = true;
                                      got = std::move(r);
                                    }});
  EXPECT_TRUE(handled);
  EXPECT_TRUE(answered);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(got.body, R"("hi!")");
}

// A nested call is accepted at once but only queued. Its answer comes after that of the running
// command, so two main-thread commands never interleave.
TEST(Dispatcher, MainThreadCallsArrivingWhileOneRunsAreAnsweredAfterItInArrivalOrder) {
  CommandTable table;
  auto app = std::make_shared<TestApp>();
  std::vector<std::string> log;
  auto note = [&](Reply r) { log.push_back(r.body); };
  add_main_command(table, "echo", [](CommandContext& ctx) -> CommandResult {
    QEL_ARG(v, ctx.args.text("value"));
    return boost::json::value(v);
  });
  // Like the clipboard read, this one serves the main loop while it waits: calls arrive then.
  add_main_command(table, "waits", [&](CommandContext&) -> CommandResult {
    EXPECT_TRUE(command_dispatcher(table, Call{"echo", json(R"({"value":"second"})"), app, note}));
    EXPECT_TRUE(command_dispatcher(table, Call{"echo", json(R"({"value":"third"})"), app, note}));
    // Logged after both nested calls have returned. Had either echo run immediately, its answer
    // would stand before this entry.
    log.push_back("first done waiting");
    return boost::json::value("first");
  });
  EXPECT_TRUE(command_dispatcher(table, Call{"waits", json("{}"), app, note}));
  EXPECT_EQ(log, (std::vector<std::string>{"first done waiting", R"("first")", R"("second")", R"("third")"}));
  // Afterwards a call runs at once again.
  EXPECT_TRUE(command_dispatcher(table, Call{"echo", json(R"({"value":"fourth"})"), app, note}));
  EXPECT_EQ(log.back(), R"("fourth")");
}

// Counts how often the code after the argument check is reached: not for -1, not for a missing
// key, once for 7.
TEST(Dispatcher, ArgumentErrorStopsTheCommandBeforeItRuns) {
  CommandTable table;
  std::atomic<int> bodies{0};
  add_task_command(table, "t", [&](CommandContext& ctx) -> boost::asio::awaitable<CommandResult> {
    QEL_CO_ARG(offset, ctx.args.unsigned_int("offset"));
    ++bodies;
    co_return boost::json::value(offset);
  });
  auto app = std::make_shared<TestApp>();
  auto bad = call(app, table, "t", json(R"({"offset":-1})"));
  EXPECT_TRUE(bad.is_error());
  EXPECT_EQ(bad.error(), "invalid args `offset` for command `t`: invalid value: integer `-1`, expected u64");
  auto missing = call(app, table, "t", json(R"({})"));
  EXPECT_EQ(missing.error(), "invalid args `offset` for command `t`: command t missing required key offset");
  EXPECT_EQ(bodies.load(), 0);
  auto good = call(app, table, "t", json(R"({"offset":7})"));
  EXPECT_EQ(good.reply.body, "7");
  EXPECT_EQ(bodies.load(), 1);
}

TEST(Dispatcher, TaskRunsOnAWorkerAndBlockingJobOnTheBlockingPoolAndAnswersAfterTheDispatcherReturned) {
  CommandTable table;
  // Each flag starts at the opposite of its expected value, so a body that never runs cannot pass
  // the checks below.
  std::atomic<bool> task_on_worker{false}, job_on_worker{true}, job_on_pool{false};
  std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> job_on_caller{true};
  // The job finishes only once the dispatcher has returned (or after a while, should the
  // dispatcher wrongly wait for the task): an answer given inside the dispatcher shows.
  std::promise<void> dispatcher_done;
  // A shared future can be copied, which the two nested lambdas need in order to hold it by value.
  auto gate = dispatcher_done.get_future().share();
  add_task_command(table, "t", [&, gate](CommandContext&) -> boost::asio::awaitable<CommandResult> {
    task_on_worker = runtime::Runtime::on_worker_thread();
    auto r = co_await runtime::blocking([&, gate] {
      job_on_worker = runtime::Runtime::on_worker_thread();
      job_on_pool = runtime::BlockingPool::on_pool_thread();
      job_on_caller = std::this_thread::get_id() == caller;
      // The five seconds are well below the 30 the test waits for its answer. A dispatcher that
      // blocked on the task would therefore still finish, and the test would fail on the recorded
      // order instead of hanging.
      gate.wait_for(std::chrono::seconds(5));
      return std::string("done");
    });
    co_return boost::json::value(*r);
  });
  auto app = std::make_shared<TestApp>();
  std::atomic<bool> dispatcher_returned{false};
  std::atomic<bool> returned_before_answer{false};
  std::promise<Reply> promise;
  auto future = promise.get_future();
  bool handled = command_dispatcher(table, Call{"t", json("{}"), app, [&](Reply r) {
                                      returned_before_answer = dispatcher_returned.load();
                                      promise.set_value(std::move(r));
                                    }});
  // The flag has to be set before the gate opens. The other way round, the job could finish and
  // answer while the flag still reads false, failing the test for no reason.
  dispatcher_returned = true;
  dispatcher_done.set_value();
  EXPECT_TRUE(handled);
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // A future's value can be taken only once, so the reply is checked directly here.
  EXPECT_EQ(future.get().body, R"("done")");
  EXPECT_TRUE(returned_before_answer.load());
  EXPECT_TRUE(task_on_worker.load());
  EXPECT_FALSE(job_on_worker.load());
  EXPECT_TRUE(job_on_pool.load());
  EXPECT_FALSE(job_on_caller.load());
}

TEST(Dispatcher, RawBytesAnswerIsNotJson) {
  CommandTable table;
  add_task_command(table, "b", [](CommandContext&) -> boost::asio::awaitable<CommandResult> {
    co_return Bytes{0, 1, 255};
  });
  auto r = call(std::make_shared<TestApp>(), table, "b", json("{}"));
  EXPECT_EQ(r.reply.kind, Reply::Kind::bytes);
  // The length is given explicitly because the first byte is zero and would otherwise end the
  // string at once.
  EXPECT_EQ(r.reply.body, std::string("\x00\x01\xff", 3));
}

// The slow call is sent first. If tasks ran one after another, 1500 would be answered before 1;
// the gap of about a second and a half leaves room for scheduling delays.
TEST(Dispatcher, ConcurrentTasksAnswerInTheOrderTheyFinish) {
  CommandTable table;
  add_task_command(table, "wait", [](CommandContext& ctx) -> boost::asio::awaitable<CommandResult> {
    QEL_CO_ARG(ms, ctx.args.unsigned_int("ms"));
    // The sleep runs on the blocking pool, so the waiting task does not occupy a worker.
    co_await runtime::blocking([ms] { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); });
    co_return boost::json::value(ms);
  });
  auto app = std::make_shared<TestApp>();
  std::mutex m;
  std::vector<std::string> order;
  std::promise<void> both;
  auto respond = [&](Reply r) {
    // The two answers may arrive on different threads. The second one releases the test, which can
    // then read the list without the lock because both entries are in it.
    std::lock_guard lock(m);
    order.push_back(r.body);
    if (order.size() == 2) both.set_value();
  };
  command_dispatcher(table, Call{"wait", json(R"({"ms":1500})"), app, respond});
  command_dispatcher(table, Call{"wait", json(R"({"ms":1})"), app, respond});
  ASSERT_EQ(both.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<std::string>{"1", "1500"}));
}


// Bytes that the bridge left unread for being more than a command takes reach the command as
// one byte too many: it answers as it would have with all of them, its own checks first.
TEST(Dispatcher, BytesLeftUnreadAreRefusedByTheCommandInTheOrderOfItsChecks) {
  auto app = std::make_shared<TestApp>();
  const std::string good_id = "0123456789abcdef0123456789abcdef";
  const std::string staged = (*app->app_data_dir() / "transfers" / good_id).string();
  // Stages three bytes first, so that the later calls with offset 3 continue exactly at the end of
  // an existing transfer.
  ASSERT_FALSE(call(app, "transfer_append", R"({"id":")" + good_id + R"(","offset":0,"data":[1,2,3]})").is_error());
  // The same call with all of its bytes written out, and with them left unread.
  std::string all_of_them = "[0";
  // One zero is already in the text, so the loop brings the list to max_bytes_argument + 1
  // elements, the smallest size over the limit.
  for (std::uint64_t i = 0; i < max_bytes_argument; ++i) all_of_them += ",0";
  all_of_them += "]";
  struct Case {
    std::string id, answer;
  } cases[] = {{"not-an-id", "Invalid transfer ID"}, {good_id, "Chunk too large"}};
  // Both cases carry too much data, but the malformed id is reported as such. This shows that the
  // id is checked before the size.
  for (const auto& c : cases) {
    const std::string args = R"({"id":")" + c.id + R"(","offset":3)";
    auto written = call(app, command_table(), "transfer_append", json(args + R"(,"data":)" + all_of_them + "}"));
    EXPECT_EQ(written.error(), c.answer) << c.id;
    Payload unread = json(args + "}");
    // The JSON has no data key; the argument exists only through this call, which marks it as too
    // large.
    unread.attach_oversized("data");
    auto left = call(app, command_table(), "transfer_append", std::move(unread));
    EXPECT_EQ(left.error(), c.answer) << c.id;
    // What the bridge did not read is missed by nothing else: the arguments before it still count.
    Payload no_offset = json(R"({"id":")" + c.id + R"("})");
    no_offset.attach_oversized("data");
    EXPECT_EQ(call(app, command_table(), "transfer_append", std::move(no_offset)).error(),
              "invalid args `offset` for command `transfer_append`: command transfer_append missing required key offset");
  }
  // Still the three bytes staged at the start, so none of the refused calls wrote a part of its
  // data.
  EXPECT_EQ(std::filesystem::file_size(staged), 3u) << "nothing was appended";
}

}  // namespace
}  // namespace qel::lib
