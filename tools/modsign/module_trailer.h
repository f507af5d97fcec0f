#pragma once
// The appended signature's trailer, written by the build's signing tool and
// by tests: the PKCS#7 blob, module_signature, then the magic.
#include <cstdint>
#include <vector>

#include "orvex/module.h"

namespace orvex::tools {

// The bytes to append after the signed file for this DER SignedData.
std::vector<u8> module_signature_trailer(const std::vector<u8> &pkcs7);

}  // namespace orvex::tools
