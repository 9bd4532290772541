// The HTTP/1.1 listener over Boost.Beast. This is the one file of the web server that includes
// Asio and Beast; everything else sees Request, Response and HandlerFunc.
//
// Each connection is a coroutine on its own strand of a small I/O pool. The coroutine reads a
// request header (within the header time limit), hands the request to a handler thread and
// suspends until the handler is done, then writes the answer. The handler thread may ask for
// the body; the read is posted back to the connection's strand and the thread waits for it.
// Nothing blocking ever runs on an I/O thread.
#include "server/httpd.h"

// ThreadSanitizer does not model the standalone fences Asio puts around handler calls; the
// handlers are already ordered by the scheduler's locks, so a thread-checked build leaves the
// fences out rather than failing to compile.
#if defined(__SANITIZE_THREAD__) && !defined(BOOST_ASIO_DISABLE_FENCED_BLOCK)
#define BOOST_ASIO_DISABLE_FENCED_BLOCK 1
#endif

#include <fmt/format.h>
#include <time.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/text.h"

namespace qm::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Room in a connection's read buffer beyond the header limit: one read's worth. The buffer holds
// a header until it is complete, and later the body's framing lines (chunk sizes, the trailer)
// until they end, so it must have a ceiling or a line that never ends would fill the memory.
constexpr size_t kReadSlack = 64 * 1024;

// Threads that run request handlers: one each, all joined by their owner.
class TaskGroup {
 public:
  template <typename F>
  void Spawn(F fn) {
    std::lock_guard lock(mu_);
    Reap();
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back(Entry{std::jthread([fn = std::move(fn), done]() mutable {
                               fn();
                               done->store(true);
                             }),
                             done});
  }

  void JoinAll() {
    std::list<Entry> all;
    {
      std::lock_guard lock(mu_);
      all.swap(threads_);
    }
    for (Entry& e : all) e.thread.join();
  }

 private:
  struct Entry {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // Joins the threads that have finished their work (each is at its very end).
  void Reap() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mu_;
  std::list<Entry> threads_;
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

struct Conn {
  explicit Conn(tcp::socket s) : stream(std::move(s)) {}

  beast::tcp_stream stream;
  beast::flat_buffer buf;
  std::optional<RequestParser> parser;
  std::string remote;
  // The fields below are touched on the connection's strand only.
  bool idle = true;          // waiting for a request, not inside one
  bool close_after = false;  // close once the current answer is written
  bool expect_continue = false;
  bool sent_continue = false;

  void CloseSocket() {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
  }
};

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

std::string EndpointText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return text::JoinHostPort(a.to_string(), std::to_string(ep.port()));
}

}  // namespace

struct HttpServer::Impl {
  Impl(HandlerFunc h, ListenerOptions o)
      : opts(o), handler(std::move(h)), acceptor(asio::make_strand(ioc)) {}

  ListenerOptions opts;
  HandlerFunc handler;
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::jthread> io_threads;
  tcp::acceptor acceptor;
  std::string addr_text;
  int port = 0;

  std::atomic<bool> closing{false};
  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  std::set<std::shared_ptr<Conn>> conns;
  bool accepting = false;
  bool closed = false;
  // The listening socket is still open. It is closed on the I/O threads, where accepts run;
  // Shutdown waits for that so the port is free again when it returns.
  bool listening = true;

  TaskGroup handlers;

  void StartThreads() {
    work.emplace(ioc.get_executor());
    int n = std::max(1, opts.io_threads);
    for (int i = 0; i < n; ++i) io_threads.emplace_back([this] { ioc.run(); });
  }

  asio::awaitable<Status> AcceptLoop();
  asio::awaitable<void> Serve(std::shared_ptr<Conn> c);
  asio::awaitable<void> RunHandler(std::shared_ptr<Conn> c, Request& req, Response& resp);
  asio::awaitable<void> WriteResponse(std::shared_ptr<Conn> c, const Request& req,
                                      const Response& resp, bool keep_alive);
  asio::awaitable<void> WriteRaw(std::shared_ptr<Conn> c, std::string raw);
  static asio::awaitable<BodyOutcome> ReadBody(std::shared_ptr<Conn> c, size_t cap);

  void Unregister(const std::shared_ptr<Conn>& c) {
    {
      std::lock_guard lock(mu);
      conns.erase(c);
    }
    cv.notify_all();
  }

  // Asks every connection to close: at once, or (`graceful`) idle ones now and busy ones
  // after their current answer.
  void CloseConns(bool graceful) {
    asio::post(acceptor.get_executor(), [this] {
      beast::error_code ec;
      acceptor.close(ec);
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
  explicit ConnBody(std::weak_ptr<Conn> c) : conn_(std::move(c)) {}

  Result<std::string> Read(size_t cap) override {
    auto c = conn_.lock();
    if (!c) return Fail("http: connection closed");
    std::promise<BodyOutcome> promise;
    auto fut = promise.get_future();
    asio::co_spawn(c->stream.get_executor(), HttpServer::Impl::ReadBody(c, cap),
                   [&promise](std::exception_ptr e, BodyOutcome out) {
                     if (e) {
                       out = BodyOutcome{};
                       out.err = "http: reading the request body failed";
                     }
                     promise.set_value(std::move(out));
                   });
    BodyOutcome out = fut.get();
    if (out.too_large) return Fail(kErrBodyTooLarge);
    if (!out.ok) return Fail(out.err);
    return std::move(out.data);
  }

 private:
  std::weak_ptr<Conn> conn_;
};

}  // namespace

asio::awaitable<BodyOutcome> HttpServer::Impl::ReadBody(std::shared_ptr<Conn> c, size_t cap) {
  BodyOutcome out;
  auto& p = *c->parser;
  if (!p.is_done() && p.content_length() && *p.content_length() > cap) {
    out.too_large = true;
    c->close_after = true;
    co_return out;
  }
  if (!p.is_done() && c->expect_continue && !c->sent_continue) {
    c->sent_continue = true;
    static constexpr std::string_view k100 = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(c->stream, asio::buffer(k100), kTuple);
    if (ec) {
      out.err = "http: " + LowerFirst(ec.message());
      c->close_after = true;
      co_return out;
    }
  }
  std::vector<char> chunk(64 * 1024);
  while (!p.is_done()) {
    p.get().body().data = chunk.data();
    p.get().body().size = chunk.size();
    auto [ec, n] = co_await http::async_read(c->stream, c->buf, p, kTuple);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      out.err = "http: reading the request body: " + LowerFirst(ec.message());
      c->close_after = true;
      co_return out;
    }
    size_t got = chunk.size() - p.get().body().size;
    if (out.data.size() + got > cap) {
      out.data.clear();
      out.too_large = true;
      c->close_after = true;
      co_return out;
    }
    out.data.append(chunk.data(), got);
  }
  out.ok = true;
  co_return out;
}

asio::awaitable<Status> HttpServer::Impl::AcceptLoop() {
  asio::steady_timer backoff(acceptor.get_executor());
  auto delay = std::chrono::milliseconds(5);
  for (;;) {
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
    {
      std::lock_guard lock(mu);
      if (closing) {
        c->CloseSocket();
        continue;
      }
      conns.insert(c);
    }
    asio::co_spawn(c->stream.get_executor(), Serve(c), [this, c](std::exception_ptr) mutable {
      // The connection's last operation is still completing on this stack: let go of the
      // stream from a fresh handler, not from inside its own completion.
      asio::post(ioc, [this, c = std::move(c)]() mutable {
        Unregister(c);
        c.reset();
      });
    });
  }
}

asio::awaitable<void> HttpServer::Impl::WriteRaw(std::shared_ptr<Conn> c, std::string raw) {
  c->stream.expires_after(std::chrono::seconds(5));
  co_await asio::async_write(c->stream, asio::buffer(raw.data(), raw.size()), kTuple);
  c->stream.expires_never();
}

asio::awaitable<void> HttpServer::Impl::RunHandler(std::shared_ptr<Conn> c, Request& req,
                                                   Response& resp) {
  // The coroutine parks on a timer that never fires by itself; the handler thread cancels it
  // through the connection's strand when it is done. The thread hands nothing of the
  // coroutine's machinery across, only a posted notice.
  asio::steady_timer done(c->stream.get_executor(), asio::steady_timer::time_point::max());
  bool finished = false;
  handlers.Spawn([this, &req, &resp, &done, &finished, ex = c->stream.get_executor()] {
    try {
      handler(req, resp);
    } catch (const std::exception& e) {
      log::Default().Error("web request failed", "path", req.path, "err", e.what());
      resp = Response{};
      writePlain(resp, 500, "internal server error");
    } catch (...) {
      log::Default().Error("web request failed", "path", req.path);
      resp = Response{};
      writePlain(resp, 500, "internal server error");
    }
    asio::post(ex, [&done, &finished] {
      finished = true;
      done.cancel();
    });
  });
  while (!finished) co_await done.async_wait(kTuple);
}

asio::awaitable<void> HttpServer::Impl::WriteResponse(std::shared_ptr<Conn> c, const Request& req,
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
  if (bodyless || req.method == "HEAD") {
    http::response_serializer<http::span_body<const char>> sr(res);
    co_await http::async_write_header(c->stream, sr, kTuple);
  } else {
    res.body() = boost::span<const char>(body.data(), body.size());
    co_await http::async_write(c->stream, res, kTuple);
  }
}

asio::awaitable<void> HttpServer::Impl::Serve(std::shared_ptr<Conn> c) {
  bool first = true;
  for (;;) {
    c->idle = true;
    if (closing) break;
    if (!first && c->buf.size() == 0) {
      // Between requests a connection may idle for as long as it likes; the header's time
      // limit starts with the next request's first byte.
      c->stream.expires_never();
      auto [ec] = co_await c->stream.socket().async_wait(tcp::socket::wait_read, kTuple);
      if (ec || closing) break;
    }
    first = false;

    c->parser.emplace();
    c->parser->header_limit(static_cast<std::uint32_t>(opts.max_header_bytes));
    c->parser->body_limit(boost::none);
    c->stream.expires_after(opts.header_timeout);
    auto [ec, n] = co_await http::async_read_header(c->stream, c->buf, *c->parser, kTuple);
    c->stream.expires_never();
    if (ec) {
      if (ec == http::error::header_limit) {
        co_await WriteRaw(c,
                          "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: "
                          "text/plain; charset=utf-8\r\nConnection: close\r\n\r\n431 Request "
                          "Header Fields Too Large");
      } else if (ec != http::error::end_of_stream && ec != asio::error::eof &&
                 ec != beast::error::timeout && ec != asio::error::operation_aborted &&
                 ec != asio::error::connection_reset && c->buf.size() > 0) {
        co_await WriteRaw(c,
                          "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; "
                          "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request");
      }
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
      co_await WriteRaw(c,
                        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; "
                        "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: " +
                            bad);
      break;
    }
    req.remote_addr = c->remote;
    req.tls = false;
    c->expect_continue = text::EqualFold(req.header.Get("Expect"), "100-continue");
    c->sent_continue = false;
    req.body_source = std::make_shared<ConnBody>(c);
    const bool client_keep_alive = h.keep_alive();

    // A WebSocket upgrade of "/api/ws" takes the stream over here, once the live channel is
    // built; until then the request goes through the handler like any other.
    Response resp;
    co_await RunHandler(c, req, resp);

    // A body the handler left unread (or read only in part) would be taken for the next
    // request: close instead.
    bool keep = client_keep_alive && !c->close_after && !closing && c->parser->is_done();
    co_await WriteResponse(c, req, resp, keep);
    if (!keep) break;
  }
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
    op = "bind";
    impl->acceptor.bind(ep, ec);
    if (ec) break;
    op = "listen";
    impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    break;
  }
  if (ec) {
    std::string text = fmt::format("listen tcp {}: {}: {}", addr, op, LowerFirst(ec.message()));
    if (ec == asio::error::address_in_use) return Fail(Error(kErrAddrInUse, text));
    if (ec == asio::error::access_denied || ec.value() == EPERM) {
      return Fail(Error(kErrPermission, text));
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
  if (!idle) return Fail(kErrDeadline);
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
  impl->handlers.JoinAll();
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
