/*
 * Each object creates its own nftables inet table with an input-hook chain whose single rule drops
 * `match`. lift() deletes that table, and an empty name marks it as lifted.
 */
#include "tests/harness/inbound_drop.h"

#include "tests/harness/process.h"

namespace harness {

InboundDrop::InboundDrop(const std::string& match) {
  static int made = 0;
  table_ = "drop" + std::to_string(++made);
  mustSh("nft add table inet " + table_ + " && nft add chain inet " + table_ +
         " in '{ type filter hook input priority 0; }' && nft add rule inet " + table_ + " in " +
         match + " drop");
}

void InboundDrop::lift() {
  if (table_.empty()) return;
  sh("nft delete table inet " + table_);
  table_.clear();
}

}  // namespace harness
