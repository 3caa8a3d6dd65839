// The MQTT transport: MQTT 3.1.1 over plain TCP, clean session, automatic
// reconnection, empty client identifier (the broker assigns one).
//
// Thread-safety: see mq.h. Callbacks run on the client library's thread.
// After the closing function returns no handler or callback runs any more
// and every operation fails with the library's not-connected error.
#pragma once

#include "sdk/mq/mq.h"

namespace mq {

// Whether an MQTT topic filter (with + and # wildcards) matches a topic.
bool TopicMatches(std::string_view filter, std::string_view topic);

}  // namespace mq
