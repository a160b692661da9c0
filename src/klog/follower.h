// A follower of a growing text file, as a log reader needs it: reads the file
// from its start, then waits for new lines; when the file is renamed away,
// replaced or deleted it finishes the old file and continues from the start
// of the new one; when the file is truncated it starts again from the top;
// when the file does not exist it waits for it. Lines are handed over without
// their line end ("\n" or "\r\n"), of any length; a last line without a line
// end is handed over once the file is left behind.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/status.h"

namespace agent::klog {

class FileFollower {
 public:
  using LineFunc = std::function<void(std::string_view line)>;

  // `poll` is how often Follow looks at the file again once all of it is read.
  explicit FileFollower(std::string path,
                        std::chrono::milliseconds poll = std::chrono::milliseconds(250));
  ~FileFollower();
  FileFollower(const FileFollower&) = delete;
  FileFollower& operator=(const FileFollower&) = delete;

  // Hands every line to onLine until stop is requested (returns OK) or the
  // file cannot be read any more (returns the error).
  Status Follow(std::stop_token stop, const LineFunc& onLine);

  // One look: hands over every line there is now (following a rotation or a
  // truncation found on the way) and returns OK, or the error that ends the
  // follow. The position is kept for the next call, so a timer can drive the
  // follow instead of a thread of its own.
  Status Poll(const LineFunc& onLine, std::stop_token stop = {});

 private:
  struct State;
  std::string path_;
  std::chrono::milliseconds poll_;
  std::unique_ptr<State> state_;
};

}  // namespace agent::klog
