// The WebSocket client of the tests and the benchmark, over Beast's own client.
#include "server/wsclient.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "base/json.h"

namespace qm::server::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WsClient::Impl {
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  websocket::stream<beast::tcp_stream> ws{asio::make_strand(ioc)};
  std::thread thread;
  std::function<void(const WsIncoming&)> on_message;

  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  std::deque<WsIncoming> inbox;
  bool reading = false;
  bool closed = false;
  uint16_t close_code = 0;
  std::string close_reason;

  void ReadLoop() {
    auto buf = std::make_shared<beast::flat_buffer>();
    ws.async_read(*buf, [this, buf](beast::error_code ec, size_t) {
      if (ec) {
        std::lock_guard lock(mu);
        closed = true;
        if (ec == websocket::error::closed) {
          close_code = ws.reason().code == websocket::close_code::none
                           ? 1005
                           : static_cast<uint16_t>(ws.reason().code);
          close_reason = std::string(ws.reason().reason.data(), ws.reason().reason.size());
        } else {
          close_code = 1006;
        }
        cv.notify_all();
        return;
      }
      WsIncoming m{!ws.got_text(), beast::buffers_to_string(buf->data())};
      if (on_message) {
        on_message(m);
      } else {
        std::lock_guard lock(mu);
        inbox.push_back(std::move(m));
        cv.notify_all();
      }
      ReadLoop();
    });
  }

  Status Write(std::string data, bool binary) {
    std::promise<beast::error_code> done;
    auto fut = done.get_future();
    auto payload = std::make_shared<std::string>(std::move(data));
    asio::post(ws.get_executor(), [this, payload, binary, &done] {
      ws.binary(binary);
      ws.async_write(asio::buffer(*payload),
                     [payload, &done](beast::error_code ec, size_t) { done.set_value(ec); });
    });
    if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // The write waits for a server that stopped reading: end the connection so it returns.
      asio::post(ws.get_executor(), [this] { beast::get_lowest_layer(ws).close(); });
      fut.wait();
      return Fail("websocket client: write timed out");
    }
    beast::error_code ec = fut.get();
    if (ec) return Fail("websocket client: write: " + ec.message());
    return Ok();
  }
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsClient::~WsClient() {
  Drop();
  impl_->work.reset();
  if (impl_->thread.joinable()) impl_->thread.join();
}

Result<std::unique_ptr<WsClient>> WsClient::Dial(int port, const std::string& target,
                                                 WsClientOptions o, int* status) {
  if (status) *status = 0;
  auto impl = std::make_unique<Impl>();
  impl->on_message = o.on_message;
  Impl* p = impl.get();
  std::promise<std::pair<beast::error_code, int>> done;
  auto fut = done.get_future();
  auto res = std::make_shared<websocket::response_type>();
  auto headers = o.headers;
  std::string host = "127.0.0.1:" + std::to_string(port);
  auto& lowest = beast::get_lowest_layer(p->ws);
  lowest.expires_after(o.timeout);
  lowest.async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
      [p, res, headers, host, target, &done](beast::error_code ec) {
        if (ec) {
          done.set_value({ec, 0});
          return;
        }
        p->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& r) {
          for (const auto& [k, v] : headers) r.set(k, v);
        }));
        p->ws.async_handshake(*res, host, target, [p, res, &done](beast::error_code ec2) {
          beast::get_lowest_layer(p->ws).expires_never();
          done.set_value({ec2, static_cast<int>(res->result_int())});
        });
      });
  p->work.emplace(p->ioc.get_executor());
  p->thread = std::thread([p] { p->ioc.run(); });
  auto [ec, code] = fut.get();
  if (status) *status = code;
  std::unique_ptr<WsClient> client(new WsClient(std::move(impl)));
  if (ec) return Fail("websocket client: handshake: " + ec.message());
  // The server's write limit, not the client's, decides how long a message may take.
  p->ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(5),
                                                   websocket::stream_base::none(), false});
  p->ws.read_message_max(64 << 20);
  if (o.read) client->StartReading();
  return client;
}

Status WsClient::SendText(const std::string& text) { return impl_->Write(text, false); }

Status WsClient::SendBinary(const std::string& data) { return impl_->Write(data, true); }

void WsClient::StartReading() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->reading) return;
    impl_->reading = true;
  }
  asio::post(impl_->ws.get_executor(), [p = impl_.get()] { p->ReadLoop(); });
}

std::optional<WsIncoming> WsClient::Read(Duration timeout) {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait_for(lock, timeout, [&] { return !impl_->inbox.empty() || impl_->closed; });
  if (impl_->inbox.empty()) return std::nullopt;
  WsIncoming m = std::move(impl_->inbox.front());
  impl_->inbox.pop_front();
  return m;
}

std::optional<json::Json> WsClient::ReadType(const std::string& type, Duration timeout) {
  SteadyTime deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= Duration::zero()) return std::nullopt;
    auto m = Read(std::chrono::duration_cast<Duration>(left));
    if (!m) return std::nullopt;
    if (m->binary) continue;
    auto j = json::Parse(m->data);
    if (j && j->is_object() && j->value("type", "") == type) return *j;
  }
}

std::optional<json::Json> WsClient::WaitState(const std::function<bool(const json::Json&)>& want,
                                              Duration timeout) {
  SteadyTime deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= Duration::zero()) return std::nullopt;
    auto j = ReadType("state", std::chrono::duration_cast<Duration>(left));
    if (!j) return std::nullopt;
    if (want((*j)["state"])) return (*j)["state"];
  }
}

std::optional<uint16_t> WsClient::WaitClosed(Duration timeout) {
  StartReading();
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, timeout, [&] { return impl_->closed; })) return std::nullopt;
  return impl_->close_code;
}

std::string WsClient::CloseReason() const {
  std::lock_guard lock(impl_->mu);
  return impl_->close_reason;
}

bool WsClient::Closed() const {
  std::lock_guard lock(impl_->mu);
  return impl_->closed;
}

void WsClient::Drop() {
  std::promise<void> done;
  auto fut = done.get_future();
  asio::post(impl_->ws.get_executor(), [p = impl_.get(), &done] {
    beast::error_code ec;
    beast::get_lowest_layer(p->ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(p->ws).close();
    done.set_value();
  });
  fut.wait_for(std::chrono::seconds(5));
}

}  // namespace qm::server::testing
