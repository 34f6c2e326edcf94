#pragma once
// Long-lived state objects, at most one per type, created by the setup step and looked up by
// commands. The first registration of a type wins and nothing is ever removed, so a reference
// handed out stays valid for the life of the process.

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

#include "runtime/fault.hpp"

namespace qel::lib {

class StateRegistry {
 public:
  // Registers `object` unless its type is already registered; answers whether it was taken.
  template <class T>
  bool manage(std::shared_ptr<T> object) {
    std::lock_guard lock(mutex_);
    return objects_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(object))).second;
  }
  template <class T>
  T* try_get() const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(std::type_index(typeid(T)));
    return it == objects_.end() ? nullptr : static_cast<T*>(it->second.get());
  }
  // Commands run only after setup has registered every object, so a missing one is our fault.
  template <class T>
  T& get() const {
    T* object = try_get<T>();
    if (!object) runtime::internal_fault(std::string("state not registered: ") + typeid(T).name());
    return *object;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
};

}  // namespace qel::lib
