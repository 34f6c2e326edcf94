// Holds an exclusive write transaction on a database the way a second running copy does during a
// long clear or trim: prints "locked" once the lock is held, waits for a line on its standard
// input, then commits and prints "committed" or the failure.
//
// usage: history_lock_holder <database path>

#include <sqlite3.h>

#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <database>\n", argv[0]);
    return 2;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::printf("open failed: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  char* error = nullptr;
  if (sqlite3_exec(db, "BEGIN EXCLUSIVE; UPDATE conversations SET opened_at = opened_at + 1;", nullptr, nullptr,
                   &error) != SQLITE_OK) {
    std::printf("begin failed: %s\n", error);
    return 1;
  }
  std::printf("locked\n");
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line);
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, &error) != SQLITE_OK) {
    std::printf("commit failed: %s\n", error);
    return 1;
  }
  std::printf("committed\n");
  sqlite3_close(db);
  return 0;
}
