#include "base/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>

#include "base/text.h"

namespace qm::http {
namespace {

// libcurl's global set-up is not safe to race with itself; do it once for the process.
Status GlobalInit() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (code != CURLE_OK) {
    return Fail(Errorf("http: could not initialise libcurl: {}", curl_easy_strerror(code)));
  }
  return Ok();
}

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return IsTokenChar(static_cast<unsigned char>(c));
  });
}

// A header value may not break out of its line.
bool IsHeaderValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool IsRequestURL(std::string_view s) {
  if (s.empty()) return false;
  return std::none_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

// Parts of a request address that may carry a secret: user information, path, query and
// each query value of some length.
std::vector<std::string> SecretParts(std::string_view url) {
  std::vector<std::string> out{std::string(url)};
  size_t scheme = url.find("://");
  size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t path = url.find_first_of("/?#", start);
  std::string_view authority =
      url.substr(start, path == std::string_view::npos ? std::string_view::npos : path - start);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    out.emplace_back(userinfo);
    if (size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
      out.emplace_back(userinfo.substr(colon + 1));
    }
  }
  if (path == std::string_view::npos) return out;
  std::string_view rest = url.substr(path);
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t q = rest.find('?');
  std::string_view path_part = rest.substr(0, q);
  if (path_part.size() > 1) out.emplace_back(path_part);
  if (q != std::string_view::npos) {
    std::string_view query = rest.substr(q + 1);
    out.emplace_back(query);
    for (const std::string& pair : text::Split(query, "&")) {
      size_t eq = pair.find('=');
      std::string value = eq == std::string::npos ? pair : pair.substr(eq + 1);
      if (value.size() >= 4) {
        out.push_back(value);
        if (auto plain = text::QueryUnescape(value); plain && *plain != value) {
          out.push_back(*plain);
        }
      }
    }
  }
  std::erase_if(out, [](const std::string& s) { return s.empty(); });
  return out;
}

// The library's account of a failure, unless it quotes any part of the address, in which
// case its generic text for the code stands instead.
std::string FailureText(CURLcode code, const char* detail, std::string_view url) {
  std::string text = detail != nullptr ? detail : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (!text.empty()) {
    for (const std::string& part : SecretParts(url)) {
      if (text.find(part) != std::string::npos) {
        text.clear();
        break;
      }
    }
  }
  if (text.empty()) text = curl_easy_strerror(code);
  return text;
}

struct Transfer {
  size_t max_body = 0;
  Response response;
  bool capped = false;
  std::stop_token stop;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  size_t room = t->max_body - std::min(t->max_body, t->response.body.size());
  if (n > room) {
    t->response.body.append(data, room);
    t->response.truncated = true;
    t->capped = true;
    return 0;  // stop reading: the rest is not wanted
  }
  t->response.body.append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a redirect or an interim 1xx): forget the earlier one.
    t->response.headers.clear();
    t->response.reason.clear();
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      size_t sp2 = line.find(' ', sp + 1);
      if (sp2 != std::string_view::npos) {
        t->response.reason = std::string(text::TrimSpace(line.substr(sp2 + 1)));
      }
    }
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;
  t->response.headers.push_back(Header{std::string(line.substr(0, colon)),
                                       std::string(text::TrimSpace(line.substr(colon + 1)))});
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->stop.stop_requested() ? 1 : 0;
}

std::string NoProxyList() {
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') continue;
    // "*" (no proxy at all) only works as the whole list.
    if (std::string_view(v) == "*") return "*";
    return std::string(v) + "," + list;
  }
  return list;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string RandomBoundary() {
  unsigned char bytes[30];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(n);
  }
  if (got < sizeof bytes) {
    // No kernel randomness: fall back on the library's generator rather than fail a request.
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  std::string out;
  out.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Quotes in a part's name or file name are escaped so they cannot end the parameter early.
std::string EscapeQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\r' || c == '\n') {
      out += ' ';
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

std::optional<std::string> FindHeader(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (text::EqualFold(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::string Response::StatusLine() const {
  std::string_view why = reason.empty() ? StatusText(status) : std::string_view(reason);
  if (why.empty()) return std::to_string(status);
  return fmt::format("{} {}", status, why);
}

std::string OperationWord(std::string_view method) {
  std::string out = text::ToLower(method);
  if (!out.empty()) out[0] = text::ToUpper(out.substr(0, 1))[0];
  return out;
}

const Error* FindURLError(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->id() == &ErrURL) return e;
  }
  return nullptr;
}

Error WithoutURL(std::string_view prefix, Error err) {
  const Error* u = FindURLError(err);
  if (u == nullptr) return err;
  std::string message = fmt::format("{}: {} failed", prefix, u->own_message());
  if (u->cause() == nullptr) return Error(std::move(message));
  return Error::Wrap(std::move(message), *u->cause());
}

Result<Response> Client::Get(std::string url, std::stop_token stop) const {
  Request r;
  r.method = "GET";
  r.url = std::move(url);
  return Do(r, std::move(stop));
}

Result<Response> Client::Post(std::string url, std::string content_type, std::string body,
                              std::stop_token stop) const {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers.push_back({"Content-Type", std::move(content_type)});
  r.body = std::move(body);
  return Do(r, std::move(stop));
}

Result<Response> Client::Do(const Request& request, std::stop_token stop) const {
  if (!IsToken(request.method)) {
    return Fail(Errorf("http: invalid method {}", text::Quote(request.method)));
  }
  // The address itself never appears in an error: it may hold a password.
  if (!IsRequestURL(request.url)) return Fail("http: invalid request address");
  bool has_content_type = false;
  for (const auto& h : request.headers) {
    if (!IsToken(h.name)) return Fail(Errorf("http: invalid header name {}", text::Quote(h.name)));
    if (!IsHeaderValue(h.value)) {
      return Fail(Errorf("http: invalid value for header {}", text::Quote(h.name)));
    }
    if (text::EqualFold(h.name, "Content-Type")) has_content_type = true;
  }
  QM_RETURN_IF_ERROR(GlobalInit());

  const std::string op = OperationWord(request.method);
  auto transport_failure = [&](Error cause) {
    return Fail(Error::Wrap(ErrURL, op, std::move(cause)));
  };
  if (stop.stop_requested()) return transport_failure(Error(ErrCanceled));

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return Fail("http: could not start a request");
  CURL* h = easy.get();

  Transfer t;
  t.max_body = request.max_body.value_or(options_.max_body);
  t.stop = stop;
  char errbuf[CURL_ERROR_SIZE] = {};

  // Headers: the caller's, minus curl's own defaults that would change what is sent.
  curl_slist* raw = nullptr;
  auto add = [&raw](const std::string& line) {
    curl_slist* next = curl_slist_append(raw, line.c_str());
    if (next != nullptr) raw = next;
    return next != nullptr;
  };
  bool headers_ok = true;
  for (const auto& hd : request.headers) {
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    headers_ok &= add(hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value);
  }
  headers_ok &= add("Expect:");  // never wait for "100 Continue"
  if (!has_content_type) headers_ok &= add("Content-Type:");
  std::unique_ptr<curl_slist, SlistDeleter> header_list(raw);
  if (!headers_ok) return Fail("http: out of memory building the request");

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  const char* protocols = options_.https_only ? "https" : "http,https";
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A proxy from the environment is used, but never for this machine's own addresses (the
  // takeover call, local test services).
  std::string no_proxy = NoProxyList();
  curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  if (!options_.user_agent.empty()) {
    curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
  }
  if (options_.timeout > Duration::zero()) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(options_.timeout).count();
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(ms, 1)));
  }
  if (options_.follow_redirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(options_.max_redirects));
  }
  if (options_.insecure_skip_verify) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }

  const std::string& method = request.method;
  bool sends_body =
      !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" || !sends_body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    // POST semantics: the body, and a switch to GET on 301/302/303 as browsers do. Another
    // method name only replaces the word on the request line.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) {
    return Fail("http: could not start a request");
  }
  CURLcode result = CURLE_OK;
  bool canceled = false;
  {
    // A stop wakes the wait below at once instead of at the next progress call.
    std::stop_callback wake(stop, [m = multi.get()] { curl_multi_wakeup(m); });
    int running = 1;
    while (true) {
      CURLMcode mc = curl_multi_perform(multi.get(), &running);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(multi.get(), h);
        return transport_failure(Error(curl_multi_strerror(mc)));
      }
      if (running == 0) break;
      if (stop.stop_requested()) {
        canceled = true;
        break;
      }
      mc = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK && mc != CURLM_UNRECOVERABLE_POLL) {
        curl_multi_remove_handle(multi.get(), h);
        return transport_failure(Error(curl_multi_strerror(mc)));
      }
    }
    if (!canceled) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
      }
    }
  }
  curl_multi_remove_handle(multi.get(), h);

  if (canceled || result == CURLE_ABORTED_BY_CALLBACK) {
    return transport_failure(Error(ErrCanceled));
  }
  if (result == CURLE_WRITE_ERROR && t.capped) result = CURLE_OK;
  if (result == CURLE_OPERATION_TIMEDOUT) {
    return transport_failure(Error(ErrTimeout, FailureText(result, errbuf, request.url)));
  }
  if (result != CURLE_OK) {
    return transport_failure(Error(FailureText(result, errbuf, request.url)));
  }

  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  t.response.status = static_cast<int>(code);
  if (t.response.reason.empty()) t.response.reason = std::string(StatusText(t.response.status));
  return std::move(t.response);
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

Form::Form(std::initializer_list<std::pair<std::string, std::string>> values) : values_(values) {}

void Form::Add(std::string key, std::string value) {
  values_.emplace_back(std::move(key), std::move(value));
}

void Form::Set(std::string key, std::string value) {
  std::erase_if(values_, [&](const auto& kv) { return kv.first == key; });
  values_.emplace_back(std::move(key), std::move(value));
}

std::string Form::Encode() const {
  auto sorted = values_;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return text::EncodeQuery(sorted);
}

Multipart::Multipart() : boundary_(RandomBoundary()) {}

Multipart::Multipart(std::string boundary) : boundary_(std::move(boundary)) {}

void Multipart::StartPart() {
  if (!parts_.empty()) parts_ += "\r\n";
  parts_ += "--";
  parts_ += boundary_;
  parts_ += "\r\n";
}

void Multipart::AddField(std::string_view name, std::string_view value) {
  StartPart();
  parts_ += fmt::format("Content-Disposition: form-data; name=\"{}\"\r\n\r\n", EscapeQuotes(name));
  parts_ += value;
}

void Multipart::AddFile(std::string_view field, std::string_view filename, std::string_view content,
                        std::string_view content_type) {
  StartPart();
  parts_ += fmt::format(
      "Content-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\nContent-Type: {}\r\n\r\n",
      EscapeQuotes(field), EscapeQuotes(filename), EscapeQuotes(content_type));
  parts_ += content;
}

std::string Multipart::ContentType() const {
  // A boundary with characters outside a token must be quoted.
  if (IsToken(boundary_)) return "multipart/form-data; boundary=" + boundary_;
  return "multipart/form-data; boundary=\"" + boundary_ + "\"";
}

std::string Multipart::Body() const {
  std::string out = parts_;
  if (!out.empty()) out += "\r\n";
  out += "--";
  out += boundary_;
  out += "--\r\n";
  return out;
}

}  // namespace qm::http
