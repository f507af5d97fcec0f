#pragma once
// The appended signature: the trailer after the signed file, and the check of
// its PKCS#7 blob against the trusted keys, then the platform keys.
#include "kernel/module/module_env.h"
#include "kernel/module/pkcs7.h"

namespace orvex::kernel {

struct module_keyring {
  const module_key *keys;
  u32 count;
};

struct module_sig_parts {
  u64 signed_length;  // the file without the signature and trailer
  const u8 *pkcs7;
  u32 pkcs7_length;
};

// For a file that ends in the magic: 0 with the parts, -74 for a trailer that
// does not fit the file or carries non-zero parameters, -65 when it is not
// PKCS#7 (each with its message). -61 when there is no magic.
int module_sig_split(const u8 *file, u64 length, const module_env_ops *env,
                     module_sig_parts *parts);

// 0 when a key of the trusted ring, or failing that of the platform ring,
// verifies the SHA-256 RSA signature over data; -74 malformed blob, -65
// unsupported algorithms, -126 no key names the signer, -129 the signature
// does not verify.
int pkcs7_verify_detached(const u8 *data, u64 length, const u8 *pkcs7, u64 pkcs7_length,
                          const module_keyring *trusted, const module_keyring *platform);

}  // namespace orvex::kernel
