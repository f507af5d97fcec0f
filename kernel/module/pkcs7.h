#pragma once
// What the module signature check reads from DER: the signer of a PKCS#7
// SignedData with detached content, and the RSA public key of a trusted
// X.509 certificate. Every pointer points into the bytes that were parsed.
#include "orvex/types.h"

namespace orvex::kernel {

struct der_bytes {
  const u8 *p;
  u64 length;
};

inline bool der_bytes_equal(der_bytes a, der_bytes b) {
  if (a.p == nullptr || b.p == nullptr || a.length != b.length)
    return false;
  for (u64 i = 0; i < a.length; ++i) {
    if (a.p[i] != b.p[i])
      return false;
  }
  return true;
}

struct pkcs7_signer {
  der_bytes issuer;  // the whole issuer Name, when the signer is named by issuer and serial
  der_bytes serial;  // the serial number's contents
  der_bytes key_id;  // the subject key identifier, when the signer is named by it
  bool digest_sha256;
  bool signature_rsa;
  bool signed_attributes;
  der_bytes signature;
};

// A trusted key: how a signer names it, and its RSA public key.
struct module_key {
  der_bytes issuer;
  der_bytes serial;
  der_bytes key_id;  // empty when the certificate has none
  der_bytes modulus;
  der_bytes exponent;
};

// 0, or -74 for anything that is not a SignedData with detached data and at
// least one signer (the first signer is taken).
int pkcs7_parse_signed_data(const u8 *p, u64 length, pkcs7_signer *signer);

// 0, -74 for a malformed certificate, -65 for a key that is not RSA.
int x509_parse_rsa_key(const u8 *p, u64 length, module_key *key);

// Whether the signer names this key.
bool pkcs7_signer_matches(const pkcs7_signer &signer, const module_key &key);

}  // namespace orvex::kernel
