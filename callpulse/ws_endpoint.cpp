#include "callpulse/ws_endpoint.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "callpulse/tls.h"
#include "callpulse/ws_http_session.h"
#include "callpulse/ws_listener.h"
#include "common/interrupted_calls.h"
#include "common/logf.h"

namespace callpulse {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

struct WsEndpoint::Impl {
  Impl(net::io_context& io, std::shared_ptr<HttpLinks> links, std::size_t handshakeLimit)
      : ioc(io),
        links(std::move(links)),
        listener(io, common::ConnectionCap::make(handshakeLimit),
                 [this](tcp::socket&& socket, common::ConnectionSlot slot) {
                   serve(std::move(socket), std::move(slot));
                 }),
        hangup(io) {}

  net::io_context& ioc;
  std::shared_ptr<const HttpLinks> links;
  WsListener listener;
  std::thread thread;
  // With TLS: what new connections are served with. Each connection keeps the context it
  // started with, so a reload never touches connected clients.
  TlsContext tls;
  std::string certificateFile, keyFile;
  net::signal_set hangup;

  // SIGHUP: certificate renewals reach new connections without a restart.
  void awaitHangup() {
    hangup.async_wait([this](error_code ec, int) {
      if (ec) return;
      // Files that load but cannot serve (out of their dates; a key of another
      // certificate is refused by the load) would fail every new client: keep the old.
      auto loaded = loadTlsContext(certificateFile, keyFile);
      if (loaded) {
        if (auto dated = checkCertificateDates(*loaded, certificateFile); !dated)
          loaded = std::unexpected(dated.error());
      }
      if (loaded) {
        tls = std::move(*loaded);
        common::logf("TLS certificate reloaded from %s", certificateFile);
      } else {
        common::logf("TLS reload failed, still serving the previous certificate: %s",
                     loaded.error().message);
      }
      awaitHangup();
    });
  }

  void serve(tcp::socket&& socket, common::ConnectionSlot slot) {
    if (!tls) return serveHttp(std::move(socket), nullptr, links, std::move(slot));
    auto channel = TlsChannel::accept(tls);
    if (!channel) {
      common::logf("WS client not served: %s", channel.error().message);
      return;
    }
    serveHttp(std::move(socket), std::move(*channel), links, std::move(slot));
  }

  // With TLS: the certificate and key the settings name.
  std::expected<void, common::Error> loadTls(const Settings& s) {
    if (s.tlsCertificateFile.empty()) return {};
    auto loaded = loadTlsContext(s.tlsCertificateFile, s.tlsKeyFile);
    if (!loaded) return std::unexpected(loaded.error());
    tls = std::move(*loaded);
    certificateFile = s.tlsCertificateFile;
    keyFile = s.tlsKeyFile;
    common::logf("WebSocket TLS certificate from %s", s.tlsCertificateFile);
    return {};
  }

  // With TLS, SIGHUP is ours before the certificate is first read: one that comes while
  // the process starts (a renewal hook racing a restart) is queued until the thread runs,
  // then reloads, instead of ending the process.
  std::expected<void, common::Error> catchHangup(const Settings& s) {
    if (s.tlsCertificateFile.empty()) return {};
    error_code ec;
    hangup.add(SIGHUP, ec);
    if (ec) return std::unexpected(common::Error{"cannot catch SIGHUP: " + ec.message()});
    common::resumeCallsInterruptedBy(SIGHUP);
    return {};
  }

  // Every write to a client socket runs on this thread: a flush of the hub hands over the
  // connections it queued to, and runs here start their writers, a few dozen at a time with
  // the thread's other work (accepts, requests, pings) let in between. While runs are due,
  // later flushes add to them rather than queue runs of their own: so a handshake or a ping
  // waits behind one short run at most, however fast the flushes come, and what piles up for
  // a client meanwhile leaves in its one next write.
  //
  // The event socket's thread may run one flush ahead of the writers, no more: past that
  // a flush waits until every writer due has begun, so that a burst leaves the CPU to
  // this thread (the handshakes and pings among it) instead of racing it. The writers only
  // ever wait for the CPU, never for a client, and the wait is bounded, so that a thread
  // that stopped running never holds the reader.
  struct Writers {
    std::mutex mu;
    std::condition_variable started;
    std::deque<std::shared_ptr<WsConn>> due;
    bool posted = false;
    int flushesAhead = 0;  // handed over since every writer due last began
  };
  static constexpr int kFlushesAhead = 1;
  static constexpr auto kFlushWait = std::chrono::seconds(1);
  static constexpr std::size_t kWritersPerRun = 64;
  std::shared_ptr<Writers> writers = std::make_shared<Writers>();

  static void postRun(net::io_context& io, std::shared_ptr<Writers> writers) {
    net::post(io, [&io, writers = std::move(writers)] {
      std::vector<std::shared_ptr<WsConn>> now;
      {
        std::lock_guard lock(writers->mu);
        const std::size_t n = std::min(kWritersPerRun, writers->due.size());
        now.assign(std::make_move_iterator(writers->due.begin()),
                   std::make_move_iterator(writers->due.begin() + static_cast<std::ptrdiff_t>(n)));
        writers->due.erase(writers->due.begin(),
                           writers->due.begin() + static_cast<std::ptrdiff_t>(n));
        if (writers->due.empty() && std::exchange(writers->flushesAhead, 0) >= kFlushesAhead)
          writers->started.notify_all();
      }
      for (const auto& conn : now) conn->write();
      {
        std::lock_guard lock(writers->mu);
        writers->posted = !writers->due.empty();
        if (!writers->posted) return;
      }
      postRun(io, writers);
    });
  }

  void startWriting() {
    links->hub->setWriter(
        [&io = ioc, writers = writers](std::vector<std::shared_ptr<WsConn>> conns) {
          {
            std::unique_lock lock(writers->mu);
            writers->started.wait_for(lock, kFlushWait,
                                      [&] { return writers->flushesAhead < kFlushesAhead; });
            ++writers->flushesAhead;
            writers->due.insert(writers->due.end(), std::make_move_iterator(conns.begin()),
                                std::make_move_iterator(conns.end()));
            if (std::exchange(writers->posted, true)) return;
          }
          postRun(io, writers);
        });
  }

  void startThread() {
    thread = std::thread([&io = ioc] {
      // The one place that runs the I/O context. Nothing of ours throws; should Asio, the
      // endpoint has stopped serving, and the process ends.
      try {
        auto work = net::make_work_guard(io);
        io.run();
      } catch (const std::exception& e) {
        common::logf("WebSocket endpoint failed: %s", e.what());
        std::_Exit(1);
      }
    });
  }
};

WsEndpoint::WsEndpoint(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsEndpoint::~WsEndpoint() {
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::expected<std::unique_ptr<WsEndpoint>, common::Error> WsEndpoint::start(
    net::io_context& io, std::shared_ptr<WsHub> hub, std::shared_ptr<const Settings> settings,
    EndpointOptions options) {
  auto links =
      std::make_shared<HttpLinks>(HttpLinks{.hub = std::move(hub),
                                            .settings = std::move(settings),
                                            .pingInterval = options.pingInterval,
                                            .handshakeDeadline = options.handshakeDeadline});
  const Settings& s = *links->settings;
  auto impl = std::make_unique<Impl>(io, links, options.handshakeLimit);

  auto listen = wsListenAddress(s);
  if (!listen) return std::unexpected(listen.error());
  if (options.port != 0) listen->port = options.port;
  if (auto caught = impl->catchHangup(s); !caught) return std::unexpected(caught.error());
  if (auto loaded = impl->loadTls(s); !loaded) return std::unexpected(loaded.error());
  if (auto bound = impl->listener.listen(*listen); !bound) return std::unexpected(bound.error());
  impl->startWriting();
  impl->listener.start();
  if (impl->tls) impl->awaitHangup();
  impl->startThread();
  return std::unique_ptr<WsEndpoint>(new WsEndpoint(std::move(impl)));
}

}  // namespace callpulse
