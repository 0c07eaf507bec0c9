#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "wire/update_request.h"

namespace update_server {

/// Reads the bodies of update checks under the strict JSON grammar (one object with exactly
/// the members a client writes, each of its type), for one thread, in room that it keeps: once
/// the room has grown to fit, a body of the usual size is read without a heap allocation. A
/// rejection's reason is one line of text.
class PostedRequestReader {
 public:
  PostedRequestReader();
  ~PostedRequestReader();
  PostedRequestReader(const PostedRequestReader&) = delete;
  PostedRequestReader& operator=(const PostedRequestReader&) = delete;

  /// Reads the body into request, whose texts keep their room; on a rejection what request
  /// holds is of no use.
  [[nodiscard]] std::expected<void, std::string> read(std::string_view body,
                                                      shared::UpdateRequest& request);

 private:
  struct Room;
  std::unique_ptr<Room> room_;
};

/// The same for one body, in room of its own.
[[nodiscard]] std::expected<shared::UpdateRequest, std::string> parse_posted_request(
    std::string_view body);

}  // namespace update_server
