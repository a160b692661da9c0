// Status: the one error value of the agent. An operation returns Status (or
// Result<T>); an OK status carries nothing, an error carries a text and an
// optional numeric code. Formatting an OK status prints "<nil>", the way log
// lines show an absent error.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace agent {

class Status {
 public:
  Status() = default;
  static Status OK() { return Status(); }
  static Status Error(std::string msg, int code = 0) { return Status(std::move(msg), code); }

  bool ok() const { return !err_; }
  const std::string& message() const {
    static const std::string kEmpty;
    return err_ ? err_->msg : kEmpty;
  }
  int code() const { return err_ ? err_->code : 0; }
  std::string ToString() const { return err_ ? err_->msg : "<nil>"; }

 private:
  struct Rep {
    std::string msg;
    int code;
  };
  Status(std::string msg, int code) : err_(Rep{std::move(msg), code}) {}
  std::optional<Rep> err_;
};

// Result<T>: a value or an error Status.
template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Status err) : v_(std::move(err)) {}  // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  const T& value() const& { return std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& operator*() const& { return value(); }
  T& operator*() & { return value(); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }
  Status status() const { return ok() ? Status::OK() : std::get<1>(v_); }

 private:
  std::variant<T, Status> v_;
};

}  // namespace agent

template <>
struct fmt::formatter<agent::Status> : fmt::formatter<std::string> {
  template <typename Ctx>
  auto format(const agent::Status& s, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(s.ToString(), ctx);
  }
};
