#pragma once
// The kernel proper's export table as host tests see it: every manifest
// entry with its checksum, each pointing at a stand-in in the test program
// (printk records what it is given, param_ops_int is the loader's own).
#include <set>
#include <string>
#include <vector>

#include "kernel/module/module_loader.h"

namespace orvex::test {

// What the stand-in printk was given, one formatted message each, without
// the line feed.
extern std::vector<std::string> printed;

// Built afresh each call (in storage of the test program, near its values);
// names in omit are left out, a checksum in bad_crc is flipped.
kernel::export_table host_exports(const std::set<std::string> &omit = {},
                                  const std::set<std::string> &bad_crc = {});

}  // namespace orvex::test
