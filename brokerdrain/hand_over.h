// A queue of capacity 0: put() returns only once a taker has the item.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace brokerdrain {

template <class T>
class HandOver {
 public:
  HandOver() = default;
  HandOver(const HandOver&) = delete;
  HandOver& operator=(const HandOver&) = delete;

  // Waits until the slot is free, offers `item` and waits until take() has it.
  void put(T item) {
    std::unique_lock lock(mu_);
    free_.wait(lock, [&] { return !slot_; });
    slot_.emplace(std::move(item));
    const std::uint64_t mine = ++offered_;
    filled_.notify_one();
    taken_.wait(lock, [&] { return takenCount_ >= mine; });
  }

  // Waits for an offered item and takes it, releasing its giver.
  T take() {
    std::unique_lock lock(mu_);
    filled_.wait(lock, [&] { return slot_.has_value(); });
    T item = std::move(*slot_);
    slot_.reset();
    ++takenCount_;
    taken_.notify_all();
    free_.notify_one();
    return item;
  }

 private:
  std::mutex mu_;
  std::condition_variable free_;
  std::condition_variable filled_;
  std::condition_variable taken_;
  std::optional<T> slot_;
  std::uint64_t offered_ = 0;
  std::uint64_t takenCount_ = 0;
};

}  // namespace brokerdrain
