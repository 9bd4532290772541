// Error values: a lower-case message, an optional wrapped cause and an optional identity.
//
// Operations that can fail return qm::Result<T> (std::expected<T, Error> that may not be
// dropped silently) or qm::Status.
// Callers that must tell one failure from another compare identities with qm::Is, which
// walks the cause chain; they never compare message text.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace qm {

// The identity of an error that callers compare. Declare one per distinguishable
// failure, at namespace scope, and compare by address:
//   inline constexpr qm::ErrorId ErrNotConfigured{"no radio configured"};
struct ErrorId {
  const char* text;  // the message of an error made from this identity alone
};

class Error {
 public:
  // An error with a message and nothing else.
  explicit Error(std::string message) : message_(std::move(message)) {}

  // An error whose message is the identity's text and which matches it under Is().
  explicit Error(const ErrorId& id) : message_(id.text), id_(&id) {}

  // An error with its own message that still matches `id` under Is().
  Error(const ErrorId& id, std::string message) : message_(std::move(message)), id_(&id) {}

  // An error that wraps `cause`: its text is "<message>: <cause text>".
  static Error Wrap(std::string message, Error cause) {
    Error e(std::move(message));
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  // As Wrap, and the result also matches `id` under Is().
  static Error Wrap(const ErrorId& id, std::string message, Error cause) {
    Error e(id, std::move(message));
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  // The full text: this error's message followed by each cause's, joined with ": ".
  std::string message() const;

  // This error's own message, without its causes.
  const std::string& own_message() const { return message_; }

  const Error* cause() const { return cause_.get(); }
  const ErrorId* id() const { return id_; }

  // True when this error or any cause carries `id`.
  bool Is(const ErrorId& id) const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  const ErrorId* id_ = nullptr;
};

// The outcome of an operation that can fail. It is std::expected in every respect but one: a
// caller that drops it gets a compiler warning (an error in CI), so a failure is handled, passed
// on, or ignored visibly. Where dropping it is right, say so with IgnoreError() and a comment
// giving the reason.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  // The library's own combinators (and_then, transform, ...) return plain std::expected.
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}

  // Drops the outcome on purpose. Every call carries a comment saying why nothing is lost.
  void IgnoreError() const noexcept {}
};

using Status = Result<void>;

// Drops an outcome on purpose, for expressions where the member form reads badly.
template <typename T>
void IgnoreError(const Result<T>& /*outcome*/) noexcept {}

inline bool Is(const Error& err, const ErrorId& id) { return err.Is(id); }

template <typename T>
bool Is(const Result<T>& r, const ErrorId& id) {
  return !r.has_value() && r.error().Is(id);
}

// A successful Status.
inline Status Ok() { return {}; }

// Shorthands for returning a failure: `return qm::Fail("civ: short frame");`
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(const ErrorId& id) { return std::unexpected<Error>(Error(id)); }

// A formatted error: Errorf("civ: frame too short: {} bytes", n).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// A formatted error wrapping a cause, like Go's fmt.Errorf("...: %w", err):
// Wrapf(cause, "store: open {}", path) reads "store: open x: <cause>".
template <typename... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> format, Args&&... args) {
  return Error::Wrap(fmt::format(format, std::forward<Args>(args)...), std::move(cause));
}

// The operating system's text for the errno value `err`, in lower case as Go writes it ("no
// such file or directory"); a leading acronym keeps its capitals.
std::string ErrnoText(int err);

// Identities shared by every byte stream.
inline constexpr ErrorId ErrEndOfStream{"EOF"};
inline constexpr ErrorId ErrClosedPipe{"io: read/write on closed pipe"};

}  // namespace qm

template <>
struct fmt::formatter<qm::Error> : fmt::formatter<std::string_view> {
  auto format(const qm::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};

// Propagate a failed Status or Result from the current function.
#define QM_RETURN_IF_ERROR(expr)                                 \
  do {                                                           \
    auto qm_status_ = (expr);                                    \
    if (!qm_status_) return std::unexpected(qm_status_.error()); \
  } while (0)

#define QM_CONCAT_INNER_(a, b) a##b
#define QM_CONCAT_(a, b) QM_CONCAT_INNER_(a, b)

// Assign the value of a Result to `lhs`, or propagate its error:
//   QM_ASSIGN_OR_RETURN(auto frame, ParseFrame(bytes));
#define QM_ASSIGN_OR_RETURN(lhs, expr) \
  QM_ASSIGN_OR_RETURN_IMPL_(QM_CONCAT_(qm_result_, __LINE__), lhs, expr)
#define QM_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)           \
  auto tmp = (expr);                                        \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(tmp).value()
