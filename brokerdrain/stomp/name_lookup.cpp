/*
 * Turns a host and port into TCP endpoints without blocking the awaiting coroutine. A literal IP
 * address with a numeric port is answered at once. Any other pair is resolved by getaddrinfo on a
 * detached thread, and lookups that run at the same time for the same pair share one thread
 * through a process-wide map of weak Inbox pointers. The thread stores the result in each Inbox
 * that is still open and posts a notify to that Inbox's executor; resolve waits on `arrived_` and
 * then takes the result. Both cancel and the destructor close the Inbox so that late results are
 * dropped.
 */
#include "brokerdrain/stomp/name_lookup.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace brokerdrain::stomp {

using asio::ip::tcp;
using Result = std::expected<Endpoints, std::string>;

// Shared by a NameLookup and the thread that looks its name up. `arrived` is touched on the
// lookup's executor only, under `mu`, and only while `open`.
struct NameLookup::Inbox {
  // `arrived` points at the owning NameLookup's Signal. close nulls it so that a posted handler
  // never reaches a Signal that has already been destroyed.
  Inbox(asio::any_io_executor e, Signal* s) : executor(std::move(e)), arrived(s) {}

  std::mutex mu;
  bool open = true;
  // This holds the lookup's outcome until resolve takes it, and it is reset to empty once taken.
  std::optional<Result> result;
  asio::any_io_executor executor;
  Signal* arrived;

  // Because the lock is held here, a deliver running at the same time either finishes before the
  // close or sees `open` false and stores nothing.
  void close() {
    std::lock_guard lock(mu);
    open = false;
    arrived = nullptr;
  }
};

namespace {

// The lookups under way, by host and port, with the attempts waiting for each. Never
// destroyed: a lookup thread may still run while the process ends.
struct Running {
  std::mutex mu;
  // The key is host, NUL, port. Weak pointers let a waiter that has gone away be skipped without
  // keeping it alive.
  std::map<std::string, std::vector<std::weak_ptr<NameLookup::Inbox>>> byName;
};

Running& running() {
  static auto* r = new Running;
  return *r;
}

// The texts Asio's own resolver gives for the same failures.
std::string lookupError(int rc) {
  namespace err = asio::error;
  auto text = [](auto code) { return boost::system::error_code(code).message(); };
#ifdef EAI_SYSTEM
  // EAI_SYSTEM puts its reason in errno, which is why getAddresses clears errno first.
  if (rc == EAI_SYSTEM) return std::system_category().message(errno);
#endif
  if (rc == EAI_AGAIN) return text(err::host_not_found_try_again);
  if (rc == EAI_NONAME) return text(err::host_not_found);
#ifdef EAI_NODATA
  if (rc == EAI_NODATA) return text(err::host_not_found);
#endif
#ifdef EAI_ADDRFAMILY
  if (rc == EAI_ADDRFAMILY) return text(err::host_not_found);
#endif
  if (rc == EAI_FAIL) return text(err::no_recovery);
  if (rc == EAI_SERVICE) return text(err::service_not_found);
  if (rc == EAI_FAMILY) return text(err::address_family_not_supported);
  if (rc == EAI_MEMORY) return text(err::no_memory);
  if (rc == EAI_SOCKTYPE) return text(err::socket_type_not_supported);
#ifdef _WIN32
  return std::system_category().message(rc);
#else
  return ::gai_strerror(rc);
#endif
}

// Blocks for as long as the resolver takes.
Result getAddresses(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // AI_ADDRCONFIG is passed here.
  hints.ai_flags = AI_ADDRCONFIG;  // as Asio's resolver: no IPv6 addresses on an IPv4-only host
  addrinfo* found = nullptr;
  errno = 0;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0)
    return std::unexpected(lookupError(rc));
  Endpoints endpoints;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    // Only IPv4 and IPv6 results can become TCP endpoints.
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    tcp::endpoint endpoint;
    // An address longer than the endpoint's storage is skipped rather than copied past it.
    if (static_cast<std::size_t>(a->ai_addrlen) > endpoint.capacity()) continue;
    std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
    endpoint.resize(a->ai_addrlen);
    endpoints.push_back(endpoint);
  }
  ::freeaddrinfo(found);
  // A successful lookup that yields no usable address is reported like an unknown host.
  if (endpoints.empty())
    return std::unexpected(boost::system::error_code(asio::error::host_not_found).message());
  return endpoints;
}

// The result is stored under the lock, and only the notify is posted, so the Signal is touched on
// its own executor alone. The handler checks `open` again because close may run between the post
// and the handler.
void deliver(const std::shared_ptr<NameLookup::Inbox>& inbox, const Result& result) {
  std::lock_guard lock(inbox->mu);
  if (!inbox->open) return;
  inbox->result = result;
  asio::post(inbox->executor, [inbox] {
    std::lock_guard lock(inbox->mu);
    if (inbox->open && inbox->arrived) inbox->arrived->notify();
  });
}

// Runs on the detached thread. It moves the waiters out and erases the key in one locked step, so
// a later join for the same pair starts a new lookup instead of attaching to one that has
// finished. Delivery happens after the global lock is released.
void lookUp(std::string key, std::string host, std::string port) {
  Result result;
  try {
    result = getAddresses(host, port);
  } catch (const std::bad_alloc&) {
    result = std::unexpected(boost::system::error_code(asio::error::no_memory).message());
  }
  std::vector<std::weak_ptr<NameLookup::Inbox>> waiting;
  {
    std::lock_guard lock(running().mu);
    auto it = running().byName.find(key);
    // The key is always present: join inserted it before starting this thread, and only this
    // thread erases it once the thread exists.
    waiting = std::move(it->second);
    running().byName.erase(it);
  }
  for (const auto& w : waiting)
    if (auto inbox = w.lock()) deliver(inbox, result);
}

}  // namespace

// The first joiner of a key starts the thread, and later joiners only add their inbox. Starting
// the thread while the global lock is held means lookUp cannot reach the map before this inbox is
// registered.
std::expected<void, std::string> NameLookup::join(const std::string& host,
                                                  const std::string& port) {
  const std::string key = host + '\0' + port;
  std::lock_guard lock(running().mu);
  auto [it, fresh] = running().byName.try_emplace(key);
  it->second.push_back(inbox_);
  if (!fresh) return {};
  try {
    // The thread is given copies of the strings and is never joined.
    std::thread(lookUp, key, host, port).detach();
  } catch (const std::system_error& e) {
    // The thread failed to start, so the entry is removed. A fresh key holds only this inbox.
    running().byName.erase(it);
    return std::unexpected("cannot start a thread for the lookup: " + e.code().message());
  }
  return {};
}

NameLookup::NameLookup(const asio::any_io_executor& executor)
    : executor_(executor), arrived_(executor) {}

NameLookup::~NameLookup() {
  if (inbox_) inbox_->close();
}

// Notifying wakes a resolve that is waiting so it can return "lookup cancelled". A result that was
// stored before the close is still taken first.
void NameLookup::cancel() {
  cancelled_ = true;
  if (inbox_) inbox_->close();
  arrived_.notify();
}

asio::awaitable<Result> NameLookup::resolve(std::string host, std::string port) {
  boost::system::error_code notIp;
  const auto ip = asio::ip::make_address(host, notIp);
  unsigned number = 0;
  const auto [end, bad] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (!notIp && bad == std::errc() && end == port.data() + port.size() && number <= 65535)
    co_return Endpoints{tcp::endpoint(ip, static_cast<unsigned short>(number))};
  if (cancelled_) co_return std::unexpected("lookup cancelled");

  // Each resolve call gets a new Inbox, so results meant for an earlier call cannot reach this
  // one.
  inbox_ = std::make_shared<Inbox>(executor_, &arrived_);
  if (auto started = join(host, port); !started) co_return std::unexpected(started.error());
  auto take = [this]() -> std::optional<Result> {
    std::lock_guard lock(inbox_->mu);
    return std::exchange(inbox_->result, std::nullopt);
  };
  // The loop takes any stored result first and then checks cancellation, waiting again after every
  // wake-up until one of the two applies.
  for (;;) {
    if (auto result = take()) {
      inbox_->close();
      co_return std::move(*result);
    }
    if (cancelled_) co_return std::unexpected("lookup cancelled");
    co_await arrived_.wait();
  }
}

}  // namespace brokerdrain::stomp
