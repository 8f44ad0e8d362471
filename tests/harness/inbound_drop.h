// A path that goes silent, inside the scenario's network namespace: packets dropped on
// arrival, with no reset and no error for the sender, as a host switched off or a firewall
// that drops gives them. (A drop on the way out fails the sender's own send at once, which a
// lost network never does.)
#pragma once

#include <string>

namespace harness {

class InboundDrop {
 public:
  // Drops what the nft match `match` selects ("tcp sport 22", "ip daddr 127.0.0.3").
  explicit InboundDrop(const std::string& match);
  // Lets the packets through again (also done when it goes).
  void lift();
  ~InboundDrop() { lift(); }
  InboundDrop(const InboundDrop&) = delete;
  InboundDrop& operator=(const InboundDrop&) = delete;

 private:
  std::string table_;
};

}  // namespace harness
