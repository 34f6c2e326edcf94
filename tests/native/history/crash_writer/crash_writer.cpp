// Saves conversations into a history database without end, the way the front end does, and
// prints the id of every conversation whose save has returned: the crash test kills this
// process at random moments and then checks that every printed save survived.
//
// usage: history_crash_writer <database path> <id prefix> <limit bytes> <target bytes>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "history/operations.hpp"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <database> <prefix> <limit> <target>\n", argv[0]);
    return 2;
  }
  qel::history::HistoryStore store(argv[1]);
  store.limit_bytes = std::atoll(argv[3]);
  store.target_bytes = std::atoll(argv[4]);
  const std::string prefix = argv[2];

  for (long n = 1;; ++n) {
    std::string id = prefix + "-" + std::to_string(n);
    qel::history::Conversation conversation{id, "{\"id\":\"" + id + "\"}", n};
    std::vector<qel::history::Turn> turns;
    for (int t = 1; t <= 12; ++t) {
      std::string data(3000 + static_cast<std::size_t>(t * 37 + n % 101), static_cast<char>('a' + (n + t) % 26));
      turns.push_back({"t" + std::to_string(t), t, 1, t % 4 == 1 ? std::optional<std::string>("c") : std::nullopt,
                       std::move(data)});
    }
    auto saved = qel::history::history_save(store, "m", conversation, turns, n % 3 == 0, {id});
    if (!saved) {
      std::fprintf(stderr, "save failed: %s\n", saved.error().c_str());
      return 1;
    }
    std::printf("%s\n", id.c_str());
    std::fflush(stdout);
  }
}
