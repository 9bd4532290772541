// An HTTP(S) client over libcurl for the outside services (logbooks, callbook, spots, the
// release manifest, the naming service) and the takeover call to an older instance.
//
// Every request has a total time limit (connection, redirects and body together) and a cap on
// how much of the body is kept; a stop token aborts it at once. Request addresses often carry
// a password or an API key, so no error made here ever contains the address: a transport
// failure is an error with the identity ErrURL whose own message is the operation word
// ("Get", "Post") and whose cause is the library's description of what went wrong.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace qm::http {

// A request that went out but got no complete answer: refused, unreachable, timed out,
// cancelled, cut off. The error's own message is the operation word; its cause says why.
inline constexpr ErrorId ErrURL{"http: request failed"};
// Causes under ErrURL that callers may want to tell apart.
inline constexpr ErrorId ErrTimeout{"http: request timed out"};
inline constexpr ErrorId ErrCanceled{"context canceled"};

struct Header {
  std::string name{};
  std::string value{};
  bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

// The value of the first header named `name` (compared without regard to case), if any.
std::optional<std::string> FindHeader(const Headers& headers, std::string_view name);

struct Request {
  std::string method = "GET";
  std::string url{};
  Headers headers{};
  std::string body{};
  // Overrides the client's body cap for this request.
  std::optional<size_t> max_body{};
};

struct Response {
  int status = 0;          // 200
  std::string reason{};    // "OK"; the standard text when the server sent none (HTTP/2)
  Headers headers{};       // of the final response, after redirects
  std::string body{};      // at most the body cap
  bool truncated = false;  // the body went on past the cap; the rest was not read

  // "200 OK".
  std::string StatusLine() const;
  std::optional<std::string> Header(std::string_view name) const {
    return FindHeader(headers, name);
  }
};

struct Options {
  // The whole request: connecting, every redirect, and reading the body.
  Duration timeout = std::chrono::seconds(30);
  // How much of a response body is kept; anything beyond is not read.
  size_t max_body = size_t{1} << 20;
  bool follow_redirects = true;
  int max_redirects = 10;
  // Accept any server certificate. Only for calls to this machine's own older instance,
  // whose certificate is self-signed.
  bool insecure_skip_verify = false;
  // Refuse anything but HTTPS, for the request and every redirect: for downloads whose
  // integrity rests on the server being who it says it is (a release manifest and the build
  // it names).
  bool https_only = false;
  std::string user_agent = "quillmoor";
};

// A client holds only its options; each request has its own connection, so one client may
// be used from several tasks at once.
class Client {
 public:
  Client() = default;
  explicit Client(Options options) : options_(std::move(options)) {}

  const Options& options() const { return options_; }

  // Sends the request and reads the answer. Any HTTP status is an answer, not an error.
  Result<Response> Do(const Request& request, std::stop_token stop = {}) const;

  Result<Response> Get(std::string url, std::stop_token stop = {}) const;
  Result<Response> Post(std::string url, std::string content_type, std::string body,
                        std::stop_token stop = {}) const;

 private:
  Options options_;
};

// The operation word of a method as it appears in failure messages: "GET" gives "Get".
std::string OperationWord(std::string_view method);

// The transport failure inside `err` (itself or a cause), or null.
const Error* FindURLError(const Error& err);

// For a transport failure, "<prefix>: <Op> failed: <cause>" with the cause still wrapped;
// any other error comes back unchanged. WithoutURL("lotw", err) reads
// "lotw: Get failed: <cause>".
Error WithoutURL(std::string_view prefix, Error err);

// The standard text of a status code ("Not Found"), or empty for an unknown code.
std::string_view StatusText(int status);

// Form values, written as "application/x-www-form-urlencoded" with the keys in byte order
// (values of one key keep the order they were added in).
class Form {
 public:
  Form() = default;
  Form(std::initializer_list<std::pair<std::string, std::string>> values);

  void Add(std::string key, std::string value);
  // Replaces every value of `key`.
  void Set(std::string key, std::string value);

  std::string Encode() const;

 private:
  std::vector<std::pair<std::string, std::string>> values_;
};

inline constexpr std::string_view kFormContentType = "application/x-www-form-urlencoded";

// A multipart/form-data body with a fresh random boundary.
class Multipart {
 public:
  Multipart();
  // A boundary of the caller's choosing (1 to 70 characters); for tests.
  explicit Multipart(std::string boundary);

  void AddField(std::string_view name, std::string_view value);
  // A file part; the content type defaults to an octet stream.
  void AddFile(std::string_view field, std::string_view filename, std::string_view content,
               std::string_view content_type = "application/octet-stream");

  const std::string& Boundary() const { return boundary_; }
  // "multipart/form-data; boundary=..."
  std::string ContentType() const;
  // The finished body, closing delimiter included.
  std::string Body() const;

 private:
  void StartPart();

  std::string boundary_;
  std::string parts_;
};

}  // namespace qm::http
