#pragma once
// The application handle the benchmarks call commands with: a data folder of their choosing and
// a history store in it, nothing else.

#include <boost/json.hpp>
#include <filesystem>
#include <memory>

#include "history/history_store.hpp"
#include "lib/dispatcher.hpp"

namespace qel::bench {

class BenchApp : public lib::AppHandle {
 public:
  explicit BenchApp(std::filesystem::path dir) : dir_(std::move(dir)) {
    state_.manage(std::make_shared<history::HistoryStore>(dir_ / "history.sqlite"));
  }
  lib::StateRegistry& state() override { return state_; }
  const lib::Context& context() const override { return lib::context(); }
  void emit(std::string_view, const boost::json::value&) override {}
  std::expected<std::filesystem::path, std::string> app_data_dir() const override { return dir_; }
  history::HistoryStore& store() { return state_.get<history::HistoryStore>(); }

 private:
  std::filesystem::path dir_;
  lib::StateRegistry state_;
};

}  // namespace qel::bench
