// What a consumer hands to the main loop, and the queue it goes through.
#pragma once

#include <string>

#include "brokerdrain/hand_over.h"

namespace brokerdrain {

struct MergedMessage {
  std::string Broker;  // the entry exactly as written in the settings
  std::string Body;    // byte for byte as received
};

using MergedChan = HandOver<MergedMessage>;

}  // namespace brokerdrain
