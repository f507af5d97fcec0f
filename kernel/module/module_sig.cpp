/*
 * Splits a signed module file into its data and its PKCS#7 message, and checks that message
 * against the loader's keys. From the front, the file holds the data, the message, a fixed-size
 * record and the magic, so module_sig_split works backwards from the end. pkcs7_verify_detached
 * then parses the message, picks the signer's key, hashes the data with SHA-256 and has BearSSL
 * check the RSA signature. The error codes matter to the caller, which tolerates some of them when
 * signatures are not enforced.
 */
#include "kernel/module/module_sig.h"

#include <bearssl_hash.h>
#include <bearssl_rsa.h>

#include "boot/lib/string.h"
#include "orvex/errno.h"

namespace orvex::kernel {
namespace {

constexpr u32 sha256_size = 32;
// The largest modulus the verifier takes (BearSSL's own bound).
constexpr u64 rsa_max_bytes = 512;

u32 be32(const u8 *p) { return u32{p[0]} << 24 | u32{p[1]} << 16 | u32{p[2]} << 8 | p[3]; }

// DER puts a zero byte before an integer whose top bit is set, so a 256-byte modulus may arrive as
// 257 bytes. The last byte is kept even if it is zero.
der_bytes strip_leading_zeros(der_bytes b) {
  while (b.length > 1 && b.p[0] == 0) {
    ++b.p;
    --b.length;
  }
  return b;
}

int verify_with(const module_key &key, const u8 digest[sha256_size], const pkcs7_signer &signer) {
  der_bytes n = strip_leading_zeros(key.modulus);
  der_bytes e = strip_leading_zeros(key.exponent);
  if (n.length > rsa_max_bytes || signer.signature.length != n.length)
    return -err::keyrejected;
  br_rsa_public_key pk{const_cast<u8 *>(n.p), n.length, const_cast<u8 *>(e.p), e.length};
  u8 recovered[sha256_size];
  // BearSSL checks the padding and hands back the hash found in the signature, but does not
  // compare it; the memcmp below decides whether it belongs to this data.
  if (!br_rsa_i31_pkcs1_vrfy(signer.signature.p, signer.signature.length, BR_HASH_OID_SHA256,
                             sha256_size, &pk, recovered)) {
    return -err::keyrejected;
  }
  return memcmp(recovered, digest, sha256_size) == 0 ? 0 : -err::keyrejected;
}

// A null ring simply has no match. The result points into the ring, so the ring must outlive its
// use.
const module_key *find_key(const module_keyring *ring, const pkcs7_signer &signer) {
  for (u32 i = 0; ring != nullptr && i < ring->count; ++i) {
    if (pkcs7_signer_matches(signer, ring->keys[i]))
      return &ring->keys[i];
  }
  return nullptr;
}

}  // namespace

int module_sig_split(const u8 *file, u64 length, const module_env_ops *env,
                     module_sig_parts *parts) {
  if (length <= module_sig_magic_len ||
      memcmp(file + length - module_sig_magic_len, module_sig_magic, module_sig_magic_len) != 0) {
    return -err::nodata;
  }
  u64 rest = length - module_sig_magic_len;
  // The record must fit before the magic before it is read at all.
  if (rest < sizeof(module_signature))
    return -err::badmsg;
  module_signature ms;
  // Copied out because the record can start at any byte offset in the file.
  memcpy(&ms, file + rest - sizeof(ms), sizeof(ms));
  u32 sig_len = be32(reinterpret_cast<const u8 *>(&ms.sig_len));
  rest -= sizeof(ms);
  // Equality is refused too, so at least one byte of signed data remains. With 1000 bytes before
  // the record and a sig_len of 400, the data is the first 600 bytes and the message starts at
  // offset 600.
  if (sig_len >= rest)
    return -err::badmsg;
  if (ms.id_type != module_sig_id_pkcs7) {
    module_logf(env, "%s: not signed with expected PKCS#7 message\n", "module");
    return -err::nopkg;
  }
  if (ms.algo != 0 || ms.hash != 0 || ms.signer_len != 0 || ms.key_id_len != 0 || ms.pad[0] != 0 ||
      ms.pad[1] != 0 || ms.pad[2] != 0) {
    module_logf(env, "%s: PKCS#7 signature info has unexpected non-zero params\n", "module");
    return -err::badmsg;
  }
  parts->signed_length = rest - sig_len;
  parts->pkcs7 = file + parts->signed_length;
  parts->pkcs7_length = sig_len;
  return 0;
}

int pkcs7_verify_detached(const u8 *data, u64 length, const u8 *pkcs7, u64 pkcs7_length,
                          const module_keyring *trusted, const module_keyring *platform) {
  pkcs7_signer signer;
  int rc = pkcs7_parse_signed_data(pkcs7, pkcs7_length, &signer);
  if (rc != 0)
    return rc;
  // Signed attributes would put a second digest between the data and the
  // signature; the build never makes them.
  if (!signer.digest_sha256 || !signer.signature_rsa || signer.signed_attributes)
    return -err::nopkg;
  // The platform ring is searched only when the trusted ring has no match. A trusted key that
  // matches but fails to verify is final.
  const module_key *key = find_key(trusted, signer);
  if (key == nullptr)
    key = find_key(platform, signer);
  if (key == nullptr)
    return -err::nokey;
  br_sha256_context ctx;
  br_sha256_init(&ctx);
  br_sha256_update(&ctx, data, length);
  u8 digest[sha256_size];
  br_sha256_out(&ctx, digest);
  return verify_with(*key, digest, signer);
}

}  // namespace orvex::kernel
