// The HTTP/1.1 listener over Boost.Beast. This is the one file of the web server that includes
// Asio and Beast; everything else sees Request, Response and HandlerFunc.
//
// Each connection is a coroutine on its own strand of a small I/O pool. The coroutine reads a
// request header (within the header time limit) and the first part of its body (within the
// body time limit), hands the request to the handler pool and suspends until the handler is
// done, then writes the answer. A handler that wants more of the body than was read ahead asks
// for it; the read is posted back to the connection's strand and the handler's thread waits for
// it. Nothing blocking ever runs on an I/O thread.
//
// A WebSocket connection is a coroutine of the same kind: after its upgrade request has passed
// the handler chain, the connection's coroutine performs the handshake on the same stream and
// becomes the connection's one writer, taking messages from its outgoing queue one at a time.
// Reads are started on the same strand when the user asks for the next message. The user's
// own work runs on a thread of its own per connection, so it may block.
//
// With TLS, each connection's coroutine first completes the handshake (within the header time
// limit), choosing the certificate by the name the client asked for; everything after it reads
// and writes through the TLS layer, WebSocket connections included.
#include "server/httpd.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "base/x509.h"
#include "server/websocket.h"

namespace qm::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

using namespace std::chrono_literals;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Room in a connection's read buffer beyond the header limit: one read's worth. The buffer holds
// a header until it is complete, and later the body's framing lines (chunk sizes, the trailer)
// until they end, so it must have a ceiling or a line that never ends would fill the memory.
constexpr size_t kReadSlack = 64 * 1024;
// One read of a body.
constexpr size_t kBodyChunk = 64 * 1024;

// Closing a connection while the client is still sending makes the system answer with a reset,
// which can destroy the answer before the client has read it. Before closing, the sending side
// is shut and what the client still sends is read and thrown away, for at most this long and
// this much.
constexpr Duration kLingerTime = 1s;
constexpr size_t kLingerBytes = 4 << 20;

// The threads that run request handlers: at most `size`, started as work arrives and kept
// until Stop. Work beyond them waits in the queue, in order.
class HandlerPool {
 public:
  explicit HandlerPool(int size) : size_(static_cast<size_t>(std::max(1, size))) {}
  ~HandlerPool() { Stop(); }
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  void Post(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
    if (queue_.size() > idle_ && threads_.size() < size_) {
      threads_.emplace_back([this] { work(); });
    } else {
      cv_.notify_one();
    }
  }

  // Lets the threads finish what is queued, then joins them.
  void Stop() {
    std::vector<std::thread> all;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      all.swap(threads_);
    }
    cv_.notify_all();
    for (std::thread& t : all) t.join();
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (queue_.empty()) return;
      std::function<void()> fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  const size_t size_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;  // threads waiting for work
  bool stopping_ = false;
};

// The request parser, refusing a header field that the HTTP library cannot hold. The library
// keeps each field's name and value lengths in 16 bits and throws on a longer one; thrown from
// inside a read, that would end the whole process. Such a field is treated like a header over
// the size limit instead.
class RequestParser final : public http::request_parser<http::buffer_body> {
 private:
  static constexpr size_t kMaxFieldPart = std::numeric_limits<std::uint16_t>::max() - 2;

  void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code& ec) override {
    if (name_string.size() > kMaxFieldPart || value.size() > kMaxFieldPart) {
      ec = http::error::header_limit;
      return;
    }
    get().insert(name, name_string, value);
  }
};

struct Conn;

// A connection's byte stream: the TCP stream itself, or the TLS layer over it. Reads and writes
// of the HTTP and WebSocket code go through here; time limits and closing stay on the TCP
// stream underneath.
struct ConnIO {
  Conn* c;

  using executor_type = asio::any_io_executor;
  executor_type get_executor() const noexcept;

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token);
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token);
};

struct Conn {
  explicit Conn(tcp::socket s) : stream(std::move(s)), io{this} {}

  beast::tcp_stream stream;
  // The TLS layer, on a listener that speaks TLS.
  std::optional<ssl::stream<beast::tcp_stream&>> tls;
  ConnIO io;
  beast::flat_buffer buf;
  std::optional<RequestParser> parser;
  std::string remote;    // "host:port"
  std::string address;   // the client's address alone, as the per-address cap counts it
  bool counted = false;  // counts towards its address's cap (set and read under the server's mu)
  // The fields below are touched on the connection's strand only.
  bool idle = true;          // waiting for a request (or lingering at its end), not inside one
  bool close_after = false;  // close once the current answer is written
  bool expect_continue = false;
  bool sent_continue = false;
  std::string body;         // the body read so far and not yet handed to the handler
  std::string body_error;   // why the body could not be read ahead, when it could not
  bool body_taken = false;  // the handler has taken the whole body
  // Set once the connection is a WebSocket: ends it, waking its writer. Strand only.
  std::function<void()> on_close;

  void CloseSocket() {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
  }
};

ConnIO::executor_type ConnIO::get_executor() const noexcept { return c->stream.get_executor(); }

template <class Buffers, class Token>
auto ConnIO::async_read_some(const Buffers& b, Token&& token) {
  return asio::async_initiate<Token, void(beast::error_code, size_t)>(
      [](auto handler, Conn* c, const Buffers& b) {
        if (c->tls) {
          c->tls->async_read_some(b, std::move(handler));
        } else {
          c->stream.async_read_some(b, std::move(handler));
        }
      },
      token, c, b);
}

template <class Buffers, class Token>
auto ConnIO::async_write_some(const Buffers& b, Token&& token) {
  return asio::async_initiate<Token, void(beast::error_code, size_t)>(
      [](auto handler, Conn* c, const Buffers& b) {
        if (c->tls) {
          c->tls->async_write_some(b, std::move(handler));
        } else {
          c->stream.async_write_some(b, std::move(handler));
        }
      },
      token, c, b);
}

// How the WebSocket layer closes a ConnIO: through the TLS layer's close when there is one.
void beast_close_socket(ConnIO& io) { io.c->stream.close(); }

template <class Handler>
void async_teardown(beast::role_type role, ConnIO& io, Handler&& handler) {
  if (io.c->tls) {
    beast::async_teardown(role, *io.c->tls, std::forward<Handler>(handler));
  } else {
    websocket::async_teardown(role, io.c->stream.socket(), std::forward<Handler>(handler));
  }
}

struct BodyOutcome {
  bool ok = false;
  bool too_large = false;
  std::string data;
  std::string err;
};

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HttpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t now = time(nullptr);
  struct tm tm {};
  gmtime_r(&now, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// An IPv4 client reaching an IPv6 listener is named by its IPv4 address.
asio::ip::address Unmapped(asio::ip::address a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

std::string EndpointText(const tcp::endpoint& ep) {
  return text::JoinHostPort(Unmapped(ep.address()).to_string(), std::to_string(ep.port()));
}

bool ClientWentAway(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
         ec == asio::error::broken_pipe || ec == asio::error::bad_descriptor;
}

std::string PlainAnswer(std::string_view status, std::string_view text,
                        std::string_view extra_headers = "") {
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\n{}Connection: close\r\n"
      "Content-Length: {}\r\n\r\n{}",
      status, extra_headers, text.size(), text);
}

// One upgraded connection. The writer (the connection's coroutine) and every read run on the
// connection's strand; the user's thread only queues messages and waits for reads.
class WsConn final : public WebSocket, public std::enable_shared_from_this<WsConn> {
 public:
  WsConn(std::shared_ptr<Conn> c, Duration write_timeout)
      : c_(std::move(c)),
        ws_(c_->io),
        wake_(c_->stream.get_executor(), asio::steady_timer::time_point::max()),
        write_timer_(c_->stream.get_executor()),
        write_timeout_(write_timeout) {}

  websocket::stream<ConnIO&>& Stream() { return ws_; }

  bool Send(std::shared_ptr<const std::string> data, bool binary, WsSendClass cls) override {
    bool wake = false;
    bool overflow = false;
    {
      std::lock_guard lock(mu_);
      if (ended_) return false;
      if (cls == WsSendClass::kLatest) {
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
          if (it->cls == WsSendClass::kLatest) {
            bytes_ -= it->data->size();
            queue_.erase(it);
            break;
          }
        }
      } else if (cls == WsSendClass::kFrame) {
        size_t frames = 0;
        auto oldest = queue_.end();
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
          if (it->cls != WsSendClass::kFrame) continue;
          if (frames++ == 0) oldest = it;
        }
        if (frames >= kWsMaxQueuedFrames) {
          bytes_ -= oldest->data->size();
          queue_.erase(oldest);
        }
      }
      bytes_ += data->size();
      queue_.push_back(Out{std::move(data), binary, cls});
      if (bytes_ > kWsMaxQueuedBytes) {
        overflow = true;
        ended_ = true;
      }
      wake = parked_;
      parked_ = false;
    }
    if (overflow) {
      cv_.notify_all();
      CloseNow();
      return false;
    }
    if (wake)
      asio::post(c_->stream.get_executor(), [self = shared_from_this()] { self->wake_.cancel(); });
    return true;
  }

  std::optional<WsMessage> Read(std::stop_token stop) override {
    std::unique_lock lock(mu_);
    for (;;) {
      if (inbox_) {
        WsMessage m = std::move(*inbox_);
        inbox_.reset();
        return m;
      }
      if (ended_ || stop.stop_requested()) return std::nullopt;
      if (!reading_) {
        reading_ = true;
        asio::co_spawn(c_->stream.get_executor(), ReadOne(shared_from_this()), asio::detached);
      }
      cv_.wait(lock, stop, [&] { return inbox_.has_value() || ended_; });
    }
  }

  void CloseNow() override {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    cv_.notify_all();
    asio::post(c_->stream.get_executor(), [self = shared_from_this()] { self->Finish(); });
  }

  bool Ended() const override {
    std::lock_guard lock(mu_);
    return ended_;
  }

  std::string RemoteAddr() const override { return c_->remote; }

  // The writer: until the connection ends, sends what is queued, one message at a time, each
  // within the write time limit. Runs on the strand.
  asio::awaitable<void> WriteLoop() {
    for (;;) {
      std::optional<Out> item;
      {
        std::lock_guard lock(mu_);
        if (ended_) break;
        if (queue_.empty()) {
          parked_ = true;
        } else {
          item = std::move(queue_.front());
          queue_.pop_front();
          bytes_ -= item->data->size();
        }
      }
      if (!item) {
        wake_.expires_at(asio::steady_timer::time_point::max());
        co_await wake_.async_wait(kTuple);
        continue;
      }
      ws_.binary(item->binary);
      // A client that does not take a message in time is let go: closing the socket ends the
      // write at once.
      write_timer_.expires_after(write_timeout_);
      write_timer_.async_wait([c = c_](beast::error_code ec) {
        if (!ec) c->CloseSocket();
      });
      auto [ec, n] = co_await ws_.async_write(asio::buffer(*item->data), kTuple);
      write_timer_.cancel();
      if (ec) break;
    }
    Finish();
  }

  // Ends the connection: wakes a waiting reader and the writer. Runs on the strand.
  void Finish() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    cv_.notify_all();
    c_->CloseSocket();
    wake_.cancel();
  }

 private:
  struct Out {
    std::shared_ptr<const std::string> data;
    bool binary = false;
    WsSendClass cls = WsSendClass::kControl;
  };

  static asio::awaitable<void> ReadOne(std::shared_ptr<WsConn> self) {
    beast::flat_buffer buf;
    auto [ec, n] = co_await self->ws_.async_read(buf, kTuple);
    {
      std::lock_guard lock(self->mu_);
      self->reading_ = false;
      if (!ec) {
        self->inbox_ = WsMessage{!self->ws_.got_text(), beast::buffers_to_string(buf.data())};
      }
    }
    if (ec) {
      // Closed by the client, over the read limit (the library has sent its 1009 close), or
      // failed: the connection is over, and the writer is woken to end it.
      self->Finish();
      co_return;
    }
    self->cv_.notify_all();
  }

  std::shared_ptr<Conn> c_;
  websocket::stream<ConnIO&> ws_;   // used on the strand only
  asio::steady_timer wake_;         // wakes the parked writer; strand only
  asio::steady_timer write_timer_;  // the current write's time limit; strand only
  const Duration write_timeout_;

  // Taken alone, never while calling into the strand's objects.
  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable_any cv_;
  std::deque<Out> queue_;  // waiting messages; the one being written is not here
  size_t bytes_ = 0;       // in queue_
  bool parked_ = false;    // the writer waits for wake_
  bool ended_ = false;
  bool reading_ = false;  // a read is under way on the strand
  std::optional<WsMessage> inbox_;
};

}  // namespace

struct HttpServer::Impl {
  Impl(HandlerFunc h, ListenerOptions o)
      : opts(o),
        handler(std::move(h)),
        acceptor(asio::make_strand(ioc)),
        slot_free(acceptor.get_executor()),
        pool(o.handler_threads) {}

  ListenerOptions opts;
  HandlerFunc handler;
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::jthread> io_threads;
  tcp::acceptor acceptor;
  // Wakes the accept loop when a connection ends while it waits for a free slot. Touched on
  // the acceptor's strand only.
  asio::steady_timer slot_free;
  std::string addr_text;
  int port = 0;
  // The TLS settings of a TLS listener; read-only once listening.
  std::optional<ssl::context> ssl_ctx;

  std::atomic<bool> closing{false};
  // Lock order: mu is taken alone; it is never held while calling into a connection, a handler
  // or the pool.
  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  std::set<std::shared_ptr<Conn>> conns;
  std::map<std::string, size_t, std::less<>> per_address;  // counted connections per address
  bool accepting = false;
  bool closed = false;
  // The listening socket is still open. It is closed on the I/O threads, where accepts run;
  // Shutdown waits for that so the port is free again when it returns.
  bool listening = true;

  HandlerPool pool;

  // The threads of upgraded WebSocket connections, one each while its user runs. Finished
  // ones are joined when the next one starts, and all of them by Close.
  struct WsThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex ws_mu;  // guards the two fields below; taken alone
  std::list<WsThread> ws_threads;
  bool ws_closed = false;  // no further threads

  // Starts `up.run` on a thread of its own; false once the server is closing.
  bool StartWsThread(std::shared_ptr<WebSocketUpgrade> up, std::shared_ptr<WsConn> conn) {
    std::list<WsThread> finished;
    std::lock_guard lock(ws_mu);
    if (ws_closed) return false;
    for (auto it = ws_threads.begin(); it != ws_threads.end();) {
      if (it->done->load()) {
        it->thread.join();  // it has returned from its work already
        it = ws_threads.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    ws_threads.push_back(WsThread{std::thread([up = std::move(up), conn = std::move(conn), done] {
                                    try {
                                      up->run(std::shared_ptr<WebSocket>(conn));
                                    } catch (const std::exception& e) {
                                      log::Default().Error("websocket connection failed", "err",
                                                           e.what());
                                    }
                                    conn->CloseNow();
                                    done->store(true);
                                  }),
                                  done});
    return true;
  }

  void JoinWsThreads() {
    std::list<WsThread> all;
    {
      std::lock_guard lock(ws_mu);
      ws_closed = true;
      all.swap(ws_threads);
    }
    for (WsThread& t : all) t.thread.join();
  }

  // The TLS settings: TLS 1.2 and newer, the certificate chosen per handshake.
  Status SetUpTLS() {
    ssl_ctx.emplace(ssl::context::tls_server);
    SSL_CTX* ctx = ssl_ctx->native_handle();
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
      return Fail("tls: cannot require TLS 1.2");
    }
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_cert_cb(ctx, &Impl::ChooseCert, this);
    return Ok();
  }

  // Runs inside each handshake, before a certificate is needed: asks the chooser with the name
  // the client sent and installs its pair. 0 fails the handshake.
  static int ChooseCert(SSL* ssl, void* arg) {
    auto* self = static_cast<Impl*>(arg);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    Result<std::shared_ptr<const x509::KeyPair>> pair;
    try {
      pair = self->opts.tls(name != nullptr ? std::string_view(name) : std::string_view());
    } catch (const std::exception& e) {
      log::Default().Error("tls: choosing a certificate failed", "err", e.what());
      return 0;
    }
    if (!pair || !*pair || (*pair)->chain.empty() || (*pair)->key.empty()) return 0;
    const x509::KeyPair& kp = **pair;
    if (SSL_use_certificate(ssl, kp.Leaf().Native()) != 1 ||
        SSL_use_PrivateKey(ssl, kp.key.Native()) != 1 || SSL_clear_chain_certs(ssl) != 1) {
      ERR_clear_error();
      return 0;
    }
    for (size_t i = 1; i < kp.chain.size(); ++i) {
      if (SSL_add1_chain_cert(ssl, kp.chain[i].Native()) != 1) {
        ERR_clear_error();
        return 0;
      }
    }
    return 1;
  }

  void StartThreads() {
    work.emplace(ioc.get_executor());
    int n = std::max(1, opts.io_threads);
    for (int i = 0; i < n; ++i) io_threads.emplace_back([this] { ioc.run(); });
  }

  asio::awaitable<Status> AcceptLoop();
  asio::awaitable<void> Serve(std::shared_ptr<Conn> c);
  asio::awaitable<void> Refuse(std::shared_ptr<Conn> c);
  // The TLS handshake on a TLS listener (nothing to do on a plain one); false when it failed.
  asio::awaitable<bool> Handshake(std::shared_ptr<Conn> c);
  asio::awaitable<void> RunHandler(std::shared_ptr<Conn> c, Request& req, Response& resp);
  asio::awaitable<bool> WriteResponse(std::shared_ptr<Conn> c, const Request& req,
                                      const Response& resp, bool keep_alive);
  asio::awaitable<bool> WriteRaw(std::shared_ptr<Conn> c, std::string raw);
  asio::awaitable<beast::error_code> ReadBodyInto(std::shared_ptr<Conn> c, size_t want,
                                                  bool deadline_per_read);
  asio::awaitable<BodyOutcome> TakeBody(std::shared_ptr<Conn> c, size_t cap);
  asio::awaitable<void> Linger(std::shared_ptr<Conn> c);
  asio::awaitable<void> ServeWebSocket(std::shared_ptr<Conn> c,
                                       std::shared_ptr<WebSocketUpgrade> up);
  void Launch(const std::shared_ptr<Conn>& c, asio::awaitable<void> run);

  void Unregister(const std::shared_ptr<Conn>& c) {
    {
      std::lock_guard lock(mu);
      conns.erase(c);
      if (c->counted) {
        auto it = per_address.find(c->address);
        if (it != per_address.end() && --it->second == 0) per_address.erase(it);
      }
    }
    cv.notify_all();
    asio::post(acceptor.get_executor(), [this] { slot_free.cancel(); });
  }

  // Asks every connection to close: at once, or (`graceful`) idle ones now and busy ones
  // after their current answer.
  void CloseConns(bool graceful) {
    asio::post(acceptor.get_executor(), [this] {
      beast::error_code ec;
      acceptor.close(ec);
      slot_free.cancel();
      {
        std::lock_guard lock(mu);
        listening = false;
      }
      cv.notify_all();
    });
    std::lock_guard lock(mu);
    for (const auto& c : conns) {
      asio::post(c->stream.get_executor(), [c, graceful] {
        if (!graceful || c->idle) {
          c->CloseSocket();
          if (c->on_close) c->on_close();
        } else {
          c->close_after = true;
        }
      });
    }
  }
};

namespace {

// Reads the request body on the connection's behalf, from a handler thread.
class ConnBody final : public BodySource {
 public:
  ConnBody(HttpServer::Impl* srv, std::weak_ptr<Conn> c) : srv_(srv), conn_(std::move(c)) {}

  Result<std::string> Read(size_t cap) override {
    auto c = conn_.lock();
    if (!c) return Fail("http: connection closed");
    std::promise<BodyOutcome> promise;
    auto fut = promise.get_future();
    asio::co_spawn(c->stream.get_executor(), srv_->TakeBody(c, cap),
                   [&promise](std::exception_ptr e, BodyOutcome out) {
                     if (e) {
                       out = BodyOutcome{};
                       out.err = "http: reading the request body failed";
                     }
                     promise.set_value(std::move(out));
                   });
    BodyOutcome out = fut.get();
    if (out.too_large) return Fail(ErrBodyTooLarge);
    if (!out.ok) return Fail(out.err);
    return std::move(out.data);
  }

 private:
  HttpServer::Impl* srv_;  // outlives every handler: Close joins them before it goes
  std::weak_ptr<Conn> conn_;
};

}  // namespace

asio::awaitable<beast::error_code> HttpServer::Impl::ReadBodyInto(std::shared_ptr<Conn> c,
                                                                  size_t want,
                                                                  bool deadline_per_read) {
  auto& p = *c->parser;
  std::vector<char> chunk(kBodyChunk);
  if (!deadline_per_read) c->stream.expires_after(opts.body_timeout);
  beast::error_code result;
  while (!p.is_done() && c->body.size() < want) {
    size_t room = std::min(chunk.size(), want - c->body.size());
    p.get().body().data = chunk.data();
    p.get().body().size = room;
    if (deadline_per_read) c->stream.expires_after(opts.body_timeout);
    auto [ec, n] = co_await http::async_read(c->io, c->buf, p, kTuple);
    if (ec == http::error::need_buffer) ec = {};
    c->body.append(chunk.data(), room - p.get().body().size);
    if (ec) {
      result = ec;
      break;
    }
  }
  c->stream.expires_never();
  co_return result;
}

asio::awaitable<BodyOutcome> HttpServer::Impl::TakeBody(std::shared_ptr<Conn> c, size_t cap) {
  BodyOutcome out;
  auto& p = *c->parser;
  auto too_large = [&] {
    out.too_large = true;
    c->body.clear();
    c->close_after = true;
  };
  if (!c->body_error.empty()) {
    out.err = c->body_error;
    c->close_after = true;
    co_return out;
  }
  if (c->body.size() > cap || (!p.is_done() && p.content_length() && *p.content_length() > cap)) {
    too_large();
    co_return out;
  }
  if (!p.is_done()) {
    if (c->expect_continue && !c->sent_continue) {
      c->sent_continue = true;
      bool sent = co_await WriteRaw(c, "HTTP/1.1 100 Continue\r\n\r\n");
      if (!sent) {
        out.err = "http: connection closed";
        c->close_after = true;
        co_return out;
      }
    }
    size_t want = cap == std::numeric_limits<size_t>::max() ? cap : cap + 1;
    beast::error_code ec = co_await ReadBodyInto(c, want, /*deadline_per_read=*/true);
    if (ec) {
      out.err = "http: reading the request body: " + LowerFirst(ec.message());
      c->close_after = true;
      co_return out;
    }
    if (c->body.size() > cap) {
      too_large();
      co_return out;
    }
  }
  out.ok = true;
  out.data = std::move(c->body);
  c->body.clear();
  c->body_taken = true;
  co_return out;
}

void HttpServer::Impl::Launch(const std::shared_ptr<Conn>& c, asio::awaitable<void> run) {
  asio::co_spawn(c->stream.get_executor(), std::move(run), [this, c](std::exception_ptr) mutable {
    // The connection's last operation is still completing on this stack: let go
    // of the stream from a fresh handler, not from inside its own completion.
    asio::post(ioc, [this, c = std::move(c)]() mutable {
      Unregister(c);
      c.reset();
    });
  });
}

asio::awaitable<Status> HttpServer::Impl::AcceptLoop() {
  asio::steady_timer backoff(acceptor.get_executor());
  auto delay = std::chrono::milliseconds(5);
  const size_t max_conns = std::max<size_t>(1, opts.max_connections);
  for (;;) {
    // At the cap, further clients wait in the system's listen queue until a connection ends.
    bool full;
    {
      std::lock_guard lock(mu);
      full = conns.size() >= max_conns;
    }
    if (full) {
      slot_free.expires_at(asio::steady_timer::time_point::max());
      co_await slot_free.async_wait(kTuple);
      if (closing) co_return Ok();
      continue;
    }
    // Each connection runs on a strand of its own. The socket is made with the polymorphic
    // executor type directly, so it never goes through a converting move.
    asio::any_io_executor conn_ex = asio::make_strand(ioc);
    auto [ec, sock] = co_await acceptor.async_accept(conn_ex, kTuple);
    if (ec) {
      if (closing || ec == asio::error::operation_aborted) co_return Ok();
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
          ec.value() == ENFILE) {
        // Out of descriptors or memory for a moment: wait and try again, as the load passes.
        backoff.expires_after(delay);
        co_await backoff.async_wait(kTuple);
        delay = std::min<std::chrono::milliseconds>(delay * 2, std::chrono::seconds(1));
        continue;
      }
      co_return Fail("accept tcp " + addr_text + ": " + LowerFirst(ec.message()));
    }
    delay = std::chrono::milliseconds(5);
    auto c = std::make_shared<Conn>(std::move(sock));
    c->buf.max_size(opts.max_header_bytes + kReadSlack);
    beast::error_code ep_ec;
    auto ep = c->stream.socket().remote_endpoint(ep_ec);
    c->remote = ep_ec ? "" : EndpointText(ep);
    c->address = ep_ec ? "" : Unmapped(ep.address()).to_string();
    bool refused = false;
    {
      std::lock_guard lock(mu);
      if (closing) {
        c->CloseSocket();
        continue;
      }
      size_t& n = per_address[c->address];
      if (n >= std::max<size_t>(1, opts.max_connections_per_address)) {
        refused = true;
        if (n == 0) per_address.erase(c->address);
      } else {
        ++n;
        c->counted = true;
      }
      conns.insert(c);
    }
    Launch(c, refused ? Refuse(c) : Serve(c));
  }
}

asio::awaitable<bool> HttpServer::Impl::WriteRaw(std::shared_ptr<Conn> c, std::string raw) {
  c->stream.expires_after(opts.write_timeout);
  auto [ec, n] = co_await asio::async_write(c->io, asio::buffer(raw.data(), raw.size()), kTuple);
  c->stream.expires_never();
  co_return !ec;
}

asio::awaitable<void> HttpServer::Impl::Linger(std::shared_ptr<Conn> c) {
  c->idle = true;  // a graceful shut-down need not wait for it
  beast::error_code ec;
  if (c->tls) {
    // The TLS close tells the client that the answer ended where it did; the client's own
    // close, which this waits for, does the draining.
    c->stream.expires_after(kLingerTime);
    co_await c->tls->async_shutdown(kTuple);
    c->stream.expires_never();
    c->CloseSocket();
    co_return;
  }
  c->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (!ec && !closing) {
    c->stream.expires_after(kLingerTime);
    std::vector<char> sink(16 * 1024);
    size_t drained = 0;
    while (drained < kLingerBytes) {
      auto [rec, n] = co_await c->stream.async_read_some(asio::buffer(sink), kTuple);
      if (rec) break;
      drained += n;
    }
    c->stream.expires_never();
  }
  c->CloseSocket();
}

asio::awaitable<void> HttpServer::Impl::ServeWebSocket(std::shared_ptr<Conn> c,
                                                       std::shared_ptr<WebSocketUpgrade> up) {
  auto fail = [&](std::string why) {
    if (!up->run) return;
    pool.Post([up, why = std::move(why)] { up->run(Fail(why)); });
  };
  if (c->buf.size() > 0) {
    // The client sent more before the handshake was answered; those bytes would be lost to
    // the WebSocket reader, so the upgrade is refused.
    fail("websocket: data before the handshake was answered");
    if (co_await WriteRaw(c, PlainAnswer("400 Bad Request", "400 Bad Request"))) {
      co_await Linger(c);
    }
    co_return;
  }
  auto conn = std::make_shared<WsConn>(c, up->write_timeout);
  auto& ws = conn->Stream();
  ws.read_message_max(up->read_limit);
  ws.auto_fragment(false);
  websocket::stream_base::timeout t{};
  t.handshake_timeout = opts.header_timeout;
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  c->stream.expires_never();
  auto [ec] = co_await ws.async_accept(c->parser->get(), kTuple);
  if (ec) {
    fail("websocket: " + LowerFirst(ec.message()));
    c->CloseSocket();
    co_return;
  }
  // From here on a shut-down closes the connection at once instead of waiting for an answer.
  c->idle = true;
  c->on_close = [w = std::weak_ptr<WsConn>(conn)] {
    if (auto p = w.lock()) p->Finish();
  };
  if (closing) {
    fail("websocket: the server is shutting down");
    conn->Finish();
    co_return;
  }
  if (up->refuse) {
    co_await ws.async_close(
        websocket::close_reason(static_cast<websocket::close_code>(up->refuse->first),
                                up->refuse->second),
        kTuple);
    conn->Finish();
    co_return;
  }
  if (!StartWsThread(up, conn)) {
    fail("websocket: the server is shutting down");
    conn->Finish();
    co_return;
  }
  co_await conn->WriteLoop();
}

asio::awaitable<bool> HttpServer::Impl::Handshake(std::shared_ptr<Conn> c) {
  if (!ssl_ctx) co_return true;
  c->tls.emplace(c->stream, *ssl_ctx);
  c->stream.expires_after(opts.header_timeout);
  auto [ec] = co_await c->tls->async_handshake(ssl::stream_base::server, kTuple);
  c->stream.expires_never();
  co_return !ec;
}

asio::awaitable<void> HttpServer::Impl::Refuse(std::shared_ptr<Conn> c) {
  if (!co_await Handshake(c)) {
    c->CloseSocket();
    co_return;
  }
  std::string answer =
      PlainAnswer("503 Service Unavailable", "503 too many connections from this address\n",
                  "Retry-After: 5\r\n");
  bool sent = co_await WriteRaw(c, std::move(answer));
  if (sent) co_await Linger(c);
  c->CloseSocket();
}

asio::awaitable<void> HttpServer::Impl::RunHandler(std::shared_ptr<Conn> c, Request& req,
                                                   Response& resp) {
  // The coroutine parks on a timer that never fires by itself; the handler thread cancels it
  // through the connection's strand when it is done. The thread hands nothing of the
  // coroutine's machinery across, only a posted notice.
  asio::steady_timer done(c->stream.get_executor(), asio::steady_timer::time_point::max());
  bool finished = false;
  pool.Post([this, &req, &resp, &done, &finished, ex = c->stream.get_executor()] {
    if (closing) {
      // Queued while the server was being closed: not started at all.
      WritePlain(resp, 503, "the server is shutting down");
    } else {
      try {
        handler(req, resp);
      } catch (const std::exception& e) {
        log::Default().Error("web request failed", "path", req.path, "err", e.what());
        resp = Response{};
        WritePlain(resp, 500, "internal server error");
      } catch (...) {
        log::Default().Error("web request failed", "path", req.path);
        resp = Response{};
        WritePlain(resp, 500, "internal server error");
      }
    }
    asio::post(ex, [&done, &finished] {
      finished = true;
      done.cancel();
    });
  });
  while (!finished) co_await done.async_wait(kTuple);
}

asio::awaitable<bool> HttpServer::Impl::WriteResponse(std::shared_ptr<Conn> c, const Request& req,
                                                      const Response& resp, bool keep_alive) {
  http::response<http::span_body<const char>> res;
  res.version(11);
  res.result(static_cast<unsigned>(resp.status));
  for (const auto& [k, v] : resp.header.All()) {
    // A line break in a value would end the header early and let text from a request (a path
    // in a redirect, say) write headers of its own.
    std::string value = v;
    for (char& ch : value) {
      if (ch == '\r' || ch == '\n') ch = ' ';
    }
    res.insert(k, value);
  }
  if (res.find(http::field::date) == res.end()) res.set(http::field::date, HttpDate());
  const bool bodyless = resp.status < 200 || resp.status == 204 || resp.status == 304;
  std::string_view body = resp.Body();
  if (!bodyless && res.find(http::field::content_length) == res.end()) {
    res.content_length(body.size());
  }
  res.keep_alive(keep_alive);
  const bool header_only = bodyless || req.method == "HEAD";
  if (!header_only) res.body() = boost::span<const char>(body.data(), body.size());
  http::response_serializer<http::span_body<const char>> sr(res);
  if (header_only) sr.split(true);
  // Each piece of the answer must leave within the write time limit: a large answer to a slow
  // reader goes on, a client that stopped reading is let go.
  bool ok = true;
  while (header_only ? !sr.is_header_done() : !sr.is_done()) {
    c->stream.expires_after(opts.write_timeout);
    auto [ec, n] = co_await http::async_write_some(c->io, sr, kTuple);
    if (ec) {
      ok = false;
      break;
    }
  }
  c->stream.expires_never();
  co_return ok;
}

asio::awaitable<void> HttpServer::Impl::Serve(std::shared_ptr<Conn> c) {
  if (!co_await Handshake(c)) {
    c->CloseSocket();
    co_return;
  }
  bool first = true;
  bool linger = false;  // an answer went out: close gently, so the client can read it
  for (;;) {
    c->idle = true;
    if (closing) break;
    if (!first && c->buf.size() == 0) {
      // A kept-alive connection waits for its next request within the idle time limit; the
      // header's time limit starts with that request's first byte.
      c->stream.expires_after(opts.idle_timeout);
      auto [ec, n] = co_await c->io.async_read_some(c->buf.prepare(kReadSlack), kTuple);
      c->stream.expires_never();
      c->buf.commit(n);
      if (ec || closing) break;
    }
    first = false;

    c->parser.emplace();
    c->parser->header_limit(static_cast<std::uint32_t>(opts.max_header_bytes));
    c->parser->body_limit(boost::none);
    c->body.clear();
    c->body_error.clear();
    c->body_taken = false;
    c->stream.expires_after(opts.header_timeout);
    auto [ec, n] = co_await http::async_read_header(c->io, c->buf, *c->parser, kTuple);
    c->stream.expires_never();
    if (ec) {
      // A time-out has closed the socket already; a client that went away hears nothing.
      std::string answer;
      if (ec == http::error::header_limit) {
        answer = PlainAnswer("431 Request Header Fields Too Large",
                             "431 Request Header Fields Too Large");
      } else if (!ClientWentAway(ec) && ec != beast::error::timeout && c->buf.size() > 0) {
        answer = PlainAnswer("400 Bad Request", "400 Bad Request");
      }
      if (!answer.empty()) linger = co_await WriteRaw(c, std::move(answer));
      break;
    }
    c->idle = false;

    const auto& h = c->parser->get();
    Request req;
    req.method = std::string(h.method_string());
    req.target = std::string(h.target());
    std::string authority;
    std::string bad;
    if (!ParseTarget(req.target, req.path, req.raw_query, authority)) bad = "invalid request URI";
    for (const auto& f : h) {
      req.header.Add(std::string(f.name_string()), std::string(f.value()));
    }
    std::vector<std::string> hosts = req.header.Values("Host");
    if (hosts.size() > 1) bad = "too many Host headers";
    if (hosts.empty() && h.version() >= 11) bad = "missing required Host header";
    req.host = authority.empty() ? (hosts.empty() ? "" : hosts[0]) : authority;
    req.header.Del("Host");
    if (!bad.empty()) {
      std::string answer = PlainAnswer("400 Bad Request", "400 Bad Request: " + bad);
      linger = co_await WriteRaw(c, std::move(answer));
      break;
    }
    req.remote_addr = c->remote;
    req.tls = c->tls.has_value();
    c->expect_continue = text::EqualFold(req.header.Get("Expect"), "100-continue");
    c->sent_continue = false;
    const bool client_keep_alive = h.keep_alive();
    const bool has_body = !c->parser->is_done();

    // The first part of the body is read here, on the I/O threads, so a client that stalls
    // it holds no handler thread. A client that asked to be told to go on is told so only
    // when its whole body fits in that part; a larger one waits until the handler wants it,
    // so a body the handler refuses is never sent.
    if (has_body) {
      auto declared = c->parser->content_length();
      if (!c->expect_continue || !declared || *declared <= opts.body_prefetch_bytes) {
        if (c->expect_continue) {
          c->sent_continue = true;
          bool sent = co_await WriteRaw(c, "HTTP/1.1 100 Continue\r\n\r\n");
          if (!sent) break;
        }
        beast::error_code bec =
            co_await ReadBodyInto(c, opts.body_prefetch_bytes, /*deadline_per_read=*/false);
        // A body that stalls past its time limit ends the connection (the time-out has
        // closed the socket), as does a client that went away.
        if (bec == beast::error::timeout || (bec && ClientWentAway(bec))) break;
        // Anything else (a malformed chunk, framing over the buffer's ceiling) is the
        // handler's to answer when it asks for the body.
        if (bec) c->body_error = "http: reading the request body: " + LowerFirst(bec.message());
      }
    }
    req.body_source = std::make_shared<ConnBody>(this, c);

    Response resp;
    co_await RunHandler(c, req, resp);
    if (resp.upgrade) {
      // The handler took the request as a WebSocket: the connection is its from here on.
      co_await ServeWebSocket(c, std::move(resp.upgrade));
      break;
    }

    // A body the handler left unread (or read only in part) would be taken for the next
    // request: close instead.
    bool keep = client_keep_alive && !c->close_after && !closing && (!has_body || c->body_taken);
    bool written = co_await WriteResponse(c, req, resp, keep);
    if (!written) break;
    if (!keep) {
      linger = true;
      break;
    }
  }
  if (linger) co_await Linger(c);
  c->CloseSocket();
}

Result<std::unique_ptr<HttpServer>> HttpServer::Listen(std::string_view addr, HandlerFunc handler,
                                                       ListenerOptions opts) {
  auto fail = [&](std::string_view why) {
    return Fail(fmt::format("listen tcp {}: {}", addr, why));
  };
  auto hp = text::SplitHostPort(addr);
  if (!hp) return Fail(Wrapf(hp.error(), "listen tcp {}", addr));
  int port = 0;
  {
    auto [p, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
    if (hp->port.empty() || ec != std::errc() || p != hp->port.data() + hp->port.size() ||
        port < 0 || port > 65535) {
      return fail(fmt::format("address {}: invalid port", addr));
    }
  }

  auto impl = std::make_shared<Impl>(std::move(handler), opts);
  if (impl->opts.tls) {
    if (auto st = impl->SetUpTLS(); !st) return Fail(Wrapf(st.error(), "listen tcp {}", addr));
  }
  std::vector<tcp::endpoint> candidates;
  if (hp->host.empty()) {
    // Every address: IPv6 with IPv4 mapped in, or IPv4 alone where there is no IPv6.
    candidates.emplace_back(asio::ip::address_v6::any(), static_cast<unsigned short>(port));
    candidates.emplace_back(asio::ip::address_v4::any(), static_cast<unsigned short>(port));
  } else {
    beast::error_code ec;
    auto ip = asio::ip::make_address(hp->host, ec);
    if (!ec) {
      candidates.emplace_back(ip, static_cast<unsigned short>(port));
    } else {
      tcp::resolver resolver(impl->ioc);
      auto results = resolver.resolve(hp->host, hp->port, ec);
      if (ec || results.empty()) {
        return fail(fmt::format("lookup {}: no such host", hp->host));
      }
      candidates.push_back(results.begin()->endpoint());
    }
  }

  beast::error_code ec;
  std::string op;
  for (const tcp::endpoint& ep : candidates) {
    ec = {};
    beast::error_code ignore;
    impl->acceptor.close(ignore);
    op = "socket";
    impl->acceptor.open(ep.protocol(), ec);
    if (ec) continue;  // no IPv6 here: try the next candidate
    if (ep.address().is_v6() && hp->host.empty()) {
      impl->acceptor.set_option(asio::ip::v6_only(false), ignore);
    }
    impl->acceptor.set_option(asio::socket_base::reuse_address(true), ignore);
    // The socket must not reach programs the daemon starts, where it would hold the port.
    ::fcntl(impl->acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    op = "bind";
    impl->acceptor.bind(ep, ec);
    if (ec) break;
    op = "listen";
    impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    break;
  }
  if (ec) {
    std::string text = fmt::format("listen tcp {}: {}: {}", addr, op, LowerFirst(ec.message()));
    if (ec == asio::error::address_in_use) return Fail(Error(ErrAddrInUse, text));
    if (ec == asio::error::access_denied || ec.value() == EPERM) {
      return Fail(Error(ErrPermission, text));
    }
    return Fail(text);
  }
  auto local = impl->acceptor.local_endpoint(ec);
  impl->port = ec ? port : local.port();
  impl->addr_text = ec ? std::string(addr) : EndpointText(local);
  impl->StartThreads();
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::~HttpServer() { Close(); }

int HttpServer::Port() const { return impl_->port; }

std::string HttpServer::Addr() const { return impl_->addr_text; }

Status HttpServer::Serve() {
  Impl* impl = impl_.get();
  {
    std::lock_guard lock(impl->mu);
    if (impl->closing || impl->accepting) return Ok();
    impl->accepting = true;
  }
  std::promise<Status> done;
  auto fut = done.get_future();
  asio::co_spawn(impl->acceptor.get_executor(), impl->AcceptLoop(),
                 [&done](std::exception_ptr e, Status st) {
                   if (e) st = Fail("http: the listener failed");
                   done.set_value(std::move(st));
                 });
  Status st = fut.get();
  {
    std::lock_guard lock(impl->mu);
    impl->accepting = false;
  }
  impl->cv.notify_all();
  return st;
}

Status HttpServer::Shutdown(Duration timeout) {
  Impl* impl = impl_.get();
  impl->closing = true;
  impl->CloseConns(/*graceful=*/true);
  std::unique_lock lock(impl->mu);
  bool idle =
      impl->cv.wait_for(lock, timeout, [&] { return impl->conns.empty() && !impl->listening; });
  if (!idle) return Fail(ErrDeadline);
  return Ok();
}

void HttpServer::Close() {
  Impl* impl = impl_.get();
  {
    std::lock_guard lock(impl->mu);
    if (impl->closed) return;
    impl->closed = true;
  }
  impl->closing = true;
  impl->CloseConns(/*graceful=*/false);
  {
    std::unique_lock lock(impl->mu);
    impl->cv.wait(lock, [&] { return impl->conns.empty() && !impl->accepting; });
  }
  impl->JoinWsThreads();
  impl->pool.Stop();
  impl->work.reset();
  impl->ioc.stop();
  for (std::jthread& t : impl->io_threads) t.join();
  impl->io_threads.clear();
  // A close posted just before the threads stopped may never have run: no thread touches the
  // acceptor any more, so close it here.
  beast::error_code ignore;
  impl->acceptor.close(ignore);
  {
    std::lock_guard lock(impl->mu);
    impl->listening = false;
  }
  impl->cv.notify_all();
}

}  // namespace qm::server
