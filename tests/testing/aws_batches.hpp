// The messages of an event-stream batch frame, read in place and made into the frames the
// per-message decoder gives for them: what the tests and the fuzz entry compare the two by.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qorv_clients/aws/event_stream.hpp"
#include "qorv_clients/frames.hpp"

namespace qorv_testing::aws {

// False when the batch ends inside a message (`out` then holds the whole ones before it).
inline bool split_batch(std::string_view data, std::vector<qorv_clients::Frame>& out) {
  while (!data.empty()) {
    const auto message = qorv_clients::aws::next_message(data);
    if (!message) return false;
    qorv_clients::Frame frame;
    std::string_view block = message->headers;
    qorv_clients::aws::HeaderView header;
    while (qorv_clients::aws::next_header(block, header)) {
      std::string value = qorv_clients::aws::header_text(header);
      if (header.name == ":event-type") frame.event = value;
      frame.headers.add(std::string(header.name), std::move(value));
    }
    frame.data = std::string(message->payload);
    out.push_back(std::move(frame));
  }
  return true;
}

}  // namespace qorv_testing::aws
