// An in-process upstream for tests: records every call (the values as they
// were at the call) and answers with the outcome a test sets, success by
// default. Outcomes are set before the calls; the records may be read while
// calls go on.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "rpc/upstream.h"
#include "support/batch_only_upstream.h"

namespace agent::testing {

class RecordingUpstream final : public BatchOnlyUpstream {
 public:
  using Batch = std::vector<wire::MetricValue>;
  struct Call {
    Batch batch;
    int attempt = -1;  // Update's attempt, a third-part upload's retry; -1 for UpdateGary
  };

  std::function<Status(const Batch&, int)> normal = [](const Batch&, int) { return Status(); };
  std::function<Status(const Batch&)> gray = [](const Batch&) { return Status(); };
  std::function<Status(const StringValues&)> text = [](const StringValues&) { return Status(); };
  // Both third-part uploads; the flag says which cluster.
  std::function<rpc::UploadResult(Request&, bool gray)> upload = [](Request&, bool) {
    return rpc::UploadResult{};
  };

  Status Update(Request& req, int attempt) override {
    return normal(record(normal_calls_, req, attempt), attempt);
  }
  Status UpdateGary(Request& req) override { return gray(record(gray_calls_, req, -1)); }
  Status StringUpdate(const StringValues& values) override {
    {
      std::lock_guard g(mu_);
      text_calls_.push_back(values);
    }
    return text(values);
  }
  rpc::UploadResult ThirdPartUpload(Request& req, int retry) override {
    record(upload_calls_, req, retry);
    return upload(req, false);
  }
  rpc::UploadResult ThirdPartGaryUpload(Request& req, int retry) override {
    record(gray_upload_calls_, req, retry);
    return upload(req, true);
  }

  std::vector<Call> NormalCalls() const { return copy(normal_calls_); }
  std::vector<Call> GrayCalls() const { return copy(gray_calls_); }
  std::vector<StringValues> TextCalls() const {
    std::lock_guard g(mu_);
    return text_calls_;
  }
  std::vector<Call> UploadCalls() const { return copy(upload_calls_); }
  std::vector<Call> GrayUploadCalls() const { return copy(gray_upload_calls_); }
  size_t NormalCount() const {
    std::lock_guard g(mu_);
    return normal_calls_.size();
  }
  // Calls of every kind.
  size_t Total() const {
    std::lock_guard g(mu_);
    return normal_calls_.size() + gray_calls_.size() + text_calls_.size() + upload_calls_.size() +
           gray_upload_calls_.size();
  }

 private:
  Batch record(std::vector<Call>& to, const Request& req, int attempt) {
    Batch b(req.metricvalues().begin(), req.metricvalues().end());
    std::lock_guard g(mu_);
    to.push_back({b, attempt});
    return b;
  }
  std::vector<Call> copy(const std::vector<Call>& from) const {
    std::lock_guard g(mu_);
    return from;
  }

  mutable std::mutex mu_;
  std::vector<Call> normal_calls_, gray_calls_, upload_calls_, gray_upload_calls_;
  std::vector<StringValues> text_calls_;
};

}  // namespace agent::testing
