// The history store's costs as the front end meets them, through the real command table:
// saving a conversation of 1,000 turns of 2 KB, loading its newest page of 20, and one quota
// run with the real limits on a store of 550 MiB. Prints its figures.

#include <boost/json.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "history/history_store.hpp"
#include "history/operations.hpp"
#include "bench_app.hpp"
#include "lib/dispatcher.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace qel;
using Clock = std::chrono::steady_clock;

namespace {

using bench::BenchApp;

// Calls a command the way the shell does and waits for its answer.
lib::Reply call(const std::shared_ptr<BenchApp>& app, const std::string& name, std::string args) {
  // The callback holds a reference to this local promise, so the function has to wait for the
  // answer before it leaves. Waiting also makes a timing taken around call() cover the full round
  // trip: payload, dispatch, command and reply.
  std::promise<lib::Reply> done;
  auto answer = done.get_future();
  lib::command_dispatcher(lib::command_table(),
                          lib::Call{name, *lib::Payload::json(std::move(args)), app,
                                    [&done](lib::Reply r) { done.set_value(std::move(r)); }});
  lib::Reply r = answer.get();
  // A failed command ends the whole benchmark, so no printed figure includes the time of an error
  // reply.
  if (r.kind == lib::Reply::Kind::error) {
    std::fprintf(stderr, "%s failed: %s\n", name.c_str(), r.body.c_str());
    std::exit(1);
  }
  return r;
}

// The generator is taken by reference, so successive calls produce different text. Only the
// letters a to z are used, which JSON never escapes, so each turn's data takes exactly `bytes`
// characters in the serialized text.
std::string save_args(const std::string& id, int turns, std::size_t bytes, std::mt19937& rng) {
  json::array ts;
  for (int i = 1; i <= turns; ++i) {
    std::string data(bytes, 'x');
    for (auto& c : data) c = static_cast<char>('a' + rng() % 26);
    // Every tenth turn, starting with the first, carries a cursor: 1, 11, 21 and so on up to 991,
    // which makes 100 of 1,000 turns. The others send null.
    ts.push_back(json::object{{"id", "turn-" + std::to_string(i)},
                              {"seq", i},
                              {"rev", 1},
                              {"cursor", i % 10 == 1 ? json::value("page-" + std::to_string(i)) : json::value(nullptr)},
                              {"data", std::move(data)}});
  }
  return json::serialize(json::object{{"machine", "m"},
                                      {"conversation", {{"id", id}, {"session", "{\"title\":\"bench\"}"}, {"syncRev", 1}}},
                                      {"turns", std::move(ts)},
                                      {"replace", false},
                                      {"keep", json::array{json::value(id)}}});
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sorts its own copy, so the caller's order stays as it was. With nine rounds it picks index 4,
// the fifth value; an even count would give the upper of the two middle ones. The list must not be
// empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  fs::path root = fs::temp_directory_path() / ("qel-history-bench-" + std::to_string(std::random_device{}()));
  fs::create_directories(root);
  // The fixed seed gives every run the same turn text, so figures from different runs compare like
  // with like.
  std::mt19937 rng(1);

  {
    auto app = std::make_shared<BenchApp>(root / "small");
    call(app, "history_size", "{}");  // opens the database, as the first command of a run does

    std::vector<double> first, again;
    for (int round = 0; round < 9; ++round) {
      // Built before the clock starts, so generating about 2 MB of random text is not timed. Both
      // saves use this one string, which is why call() is given a copy each time.
      std::string args = save_args("conv-" + std::to_string(round), 1000, 2048, rng);
      auto start = Clock::now();
      call(app, "history_save", args);
      first.push_back(ms_since(start));
      start = Clock::now();
      call(app, "history_save", args);  // the same turns again: every row is updated
      again.push_back(ms_since(start));
    }
    std::printf("history_save, 1,000 turns x 2 KB (%.1f MB of JSON), new conversation: median %.1f ms, best %.1f ms\n",
                static_cast<double>(save_args("x", 1000, 2048, rng).size()) / 1e6, median(first),
                *std::min_element(first.begin(), first.end()));
    std::printf("history_save, the same 1,000 turns saved again: median %.1f ms, best %.1f ms\n", median(again),
                *std::min_element(again.begin(), again.end()));

    constexpr int loads = 500;
    // conv-4 is one of the nine conversations saved above, conv-0 to conv-8. The two queries
    // differ only in `before`: null for the newest page, 500 for one from the middle of the
    // history.
    std::string newest = R"({"machine":"m","id":"conv-4","before":null,"limit":20})";
    std::string older = R"({"machine":"m","id":"conv-4","before":500,"limit":20})";
    auto start = Clock::now();
    for (int i = 0; i < loads; ++i) call(app, "history_load", newest);
    // Milliseconds times 1,000 are microseconds, shared over the calls: 250 ms for 500 loads would
    // print as 500 us each.
    double per_newest = ms_since(start) * 1000 / loads;
    start = Clock::now();
    for (int i = 0; i < loads; ++i) call(app, "history_load", older);
    double per_older = ms_since(start) * 1000 / loads;
    std::printf("history_load, newest page of 20 of 1,000 turns: %.0f us per call; an older page: %.0f us per call\n",
                per_newest, per_older);
  }

  {
    // 110 conversations of 1,000 turns of 5,243 bytes: 550 MiB, filled without trimming.
    auto app = std::make_shared<BenchApp>(root / "large");
    // This is the same store object the app's state holds, so the limits changed here also apply
    // to the history_save sent through the dispatcher below.
    auto& store = app->store();
    store.limit_bytes = INT64_MAX;
    auto fill_start = Clock::now();
    // Built once and reused for all 110 conversations, since only the amount of data matters here.
    std::vector<history::Turn> turns;
    for (int i = 1; i <= 1000; ++i) {
      turns.push_back({"turn-" + std::to_string(i), i, 1, i % 10 == 1 ? std::optional<std::string>("p") : std::nullopt,
                       std::string(5243, static_cast<char>('a' + i % 26))});
    }
    for (int c = 0; c < 110; ++c) {
      std::string id = "conv-" + std::to_string(c);
      // Calls the operation directly, without JSON or dispatcher. The remainder spreads the
      // conversations over three machines: 37 for m0, 37 for m1 and 36 for m2.
      auto r = history::history_save(store, "m" + std::to_string(c % 3), {id, "{}", 1}, turns, false, {id});
      if (!r) {
        std::fprintf(stderr, "fill failed: %s\n", r.error().c_str());
        return 1;
      }
    }
    double fill_ms = ms_since(fill_start);
    std::int64_t before = *history::history_size(store);
    // 500 MiB and 450 MiB. They are set only after the fill, so the roughly 550 MiB store is
    // already over its limit when the next save arrives, and getting down to the target means
    // shedding about 100 MiB.
    store.limit_bytes = 524'288'000;
    store.target_bytes = 471'859'200;

    // The new conversation has no turns, so the measured time is nearly all quota work.
    auto start = Clock::now();
    call(app, "history_save",
         R"({"machine":"m0","conversation":{"id":"new","session":"{}","syncRev":1},"turns":[],"replace":false,"keep":["new"]})");
    double quota_ms = ms_since(start);
    std::int64_t after = *history::history_size(store);
    // Every conversation here was saved with revision 1, so a row with 0 was reset by the quota
    // run. If the query fails, the line prints -1.
    auto emptied = history::with_database(store, [](sqlite3* db) {
      return history::query_integer(db, "SELECT count(*) FROM conversations WHERE sync_rev = 0");
    });
    std::printf(
        "quota run (history_save of a new conversation) on a store of %.1f MiB, filled in %.1f s: trimmed %.1f MiB "
        "down to %.1f MiB, %lld conversations emptied, in %.0f ms\n",
        static_cast<double>(before) / 1048576.0, fill_ms / 1000, static_cast<double>(before - after) / 1048576.0,
        static_cast<double>(after) / 1048576.0, static_cast<long long>(emptied.value_or(-1)), quota_ms);
  }

  // With an error code, a failed clean-up does not throw, and the run still ends with status 0.
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
