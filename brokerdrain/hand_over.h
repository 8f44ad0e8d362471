// A queue of capacity 0 between coroutines of one thread: put() completes only once a
// taker has the item. Givers are served in the order they offered.
//
// A waiting coroutine is resumed at once rather than posted to the executor, so a
// hand-over costs no trip through the scheduler (and its poll of the sockets); the side
// that woke it goes on once it waits again.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <utility>

namespace brokerdrain {

template <class T>
class HandOver {
 public:
  HandOver() = default;
  HandOver(const HandOver&) = delete;
  HandOver& operator=(const HandOver&) = delete;

  boost::asio::awaitable<void> put(T item) {
    Offer offer{&item, false, {}};
    offers_.push_back(&offer);
    if (taker_) resume(std::exchange(taker_, {}));
    if (!offer.taken) co_await suspend(offer.giver);
  }

  // A giver waits with an item, so take() would not wait.
  bool ready() const { return !offers_.empty(); }

  boost::asio::awaitable<T> take() {
    while (offers_.empty()) co_await suspend(taker_);
    Offer* offer = offers_.front();
    offers_.pop_front();
    T item = std::move(*offer->item);
    offer->taken = true;
    if (offer->giver) resume(std::exchange(offer->giver, {}));
    co_return item;
  }

 private:
  using Waiter = std::move_only_function<void()>;

  struct Offer {
    T* item;  // lives in the giver's frame until taken
    bool taken = false;
    Waiter giver;
  };

  // Parks the calling coroutine in `slot` until resume() is called with it.
  static auto suspend(Waiter& slot) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
        [&slot](auto handler) { slot = [h = std::move(handler)]() mutable { std::move(h)(); }; },
        boost::asio::use_awaitable);
  }

  // Runs the waiter at once, as dispatch would on the executor's own thread.
  static void resume(Waiter waiter) { waiter(); }

  std::deque<Offer*> offers_;
  Waiter taker_;
};

}  // namespace brokerdrain
