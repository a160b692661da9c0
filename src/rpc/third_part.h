// What forwarding a batch that local programs (or relayed mini hosts) upload
// with their own token answers (Upstream::ThirdPartUpload and
// ThirdPartGaryUpload, upstream.h): the return codes and the result record.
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

// The record as a JSON object, keys in sorted order.
std::string UploadRecordJson(const UploadRecord& r);

}  // namespace agent::rpc
