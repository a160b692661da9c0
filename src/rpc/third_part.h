// Forwarding of complete batches that local programs (or relayed mini hosts)
// upload with their own token: one attempt each, over a connection opened for
// the call, turned into a result record for the uploader.
//
// ThirdPartUpload goes to `transfer.addr` or a random "transferns" server;
// ThirdPartGaryUpload to a random "transfergray" server. Both complete the
// request in place (an empty Ip becomes the `ip` setting, an empty SessionId a
// new UUID) and refuse a request without a token before sending it. The
// uploader's token never appears in a log line.
//
// Result record keys: "Total", "Valid", "Invalid", "SessionId" (normal) or
// "SessionID" (gray), "Message", and for ThirdPartUpload "RetCode" (the codes
// below; the upload route answers with the same record and the codes of its
// own checks).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>

#include "common/status.h"
#include "quorvane3.pb.h"

namespace agent::rpc {

// The upload route's own checks, before anything is sent.
inline constexpr int64_t kRetBodyUnreadable = 110101;
inline constexpr int64_t kRetInvalidFormat = 110102;
inline constexpr int64_t kRetMetricOrEndpointEmpty = 110103;
inline constexpr int64_t kRetEndpointInvalid = 110110;
inline constexpr int64_t kRetMetricInvalid = 110111;
inline constexpr int64_t kRetTimestampInvalid = 110112;
inline constexpr int64_t kRetTagsInvalid = 110113;
// The relay's: its upstream call failed.
inline constexpr int64_t kRetUpstreamFailed = 110114;
// The forwarding.
inline constexpr int64_t kRetEmptyPoint = 110104;
inline constexpr int64_t kRetNoTransferAddr = 110105;
inline constexpr int64_t kRetConnection = 110106;
inline constexpr int64_t kRetTokenEmpty = 110107;
inline constexpr int64_t kRetSendFailed = 110108;
inline constexpr int64_t kRetAllInvalid = 110109;

using UploadValue = std::variant<int64_t, std::string>;
using UploadRecord = std::map<std::string, UploadValue>;

struct UploadResult {
  Status status;  // the error (OK on success)
  UploadRecord record;
};

// retry is the caller's attempt number: only attempt 0 logs the request.
UploadResult ThirdPartUpload(quorvane3::TransferRequest& req, int retry);
UploadResult ThirdPartGaryUpload(quorvane3::TransferRequest& req, int retry);

// The record as a JSON object, keys in sorted order.
std::string UploadRecordJson(const UploadRecord& r);

}  // namespace agent::rpc
