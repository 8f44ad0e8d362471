// A queue of capacity 0 from coroutines on the network thread (the givers) to one taker
// thread: put() completes only once the taker has the item. A giver waits without
// blocking its thread, so its connection goes on sending and answering heart-beats while
// the taker is busy, however long that takes. Givers are served in the order they offered.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace brokerdrain {

template <class T>
class HandOver {
 public:
  HandOver() = default;
  HandOver(const HandOver&) = delete;
  HandOver& operator=(const HandOver&) = delete;

  // Offers `item` and waits, suspended, until a taker has it.
  boost::asio::awaitable<void> put(T item) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
        [this](auto handler, T offered) {
          // The giver resumes on its own executor, never on the taker's thread.
          Waiter taken = [h = std::move(handler)]() mutable {
            auto executor = boost::asio::get_associated_executor(h);
            boost::asio::post(executor, std::move(h));
          };
          std::lock_guard lock(mu_);
          offers_.push_back(Offer{std::move(offered), std::move(taken)});
          offered_.notify_one();
        },
        boost::asio::use_awaitable, std::move(item));
  }

  // Blocks the calling thread until an item is offered, then takes it.
  T take() {
    std::unique_lock lock(mu_);
    offered_.wait(lock, [this] { return !offers_.empty(); });
    Offer offer = std::move(offers_.front());
    offers_.pop_front();
    lock.unlock();
    offer.taken();
    return std::move(offer.item);
  }

 private:
  using Waiter = std::move_only_function<void()>;

  struct Offer {
    T item;
    Waiter taken;
  };

  std::mutex mu_;
  std::condition_variable offered_;
  std::deque<Offer> offers_;
};

}  // namespace brokerdrain
