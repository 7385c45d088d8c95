#pragma once

// The default table of the tree the stand-in seeds for a claim "tree" in the
// namespace "team" with five objects in all: what `resource trace network tree
// -n team` prints for it.

namespace velmora::cmd::trace {

inline constexpr const char* kSeededTree =
    "NAME                     SYNCED   READY   STATUS\n"
    "Network/tree (team)      True     True    Available\n"
    "└─ XNetwork/tree-0000    True     True    Available\n"
    "   ├─ Subnet/tree-0001   True     True    Available\n"
    "   ├─ Subnet/tree-0002   True     True    Available\n"
    "   └─ Subnet/tree-0003   True     True    Available\n";

}  // namespace velmora::cmd::trace
