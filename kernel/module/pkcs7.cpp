/*
 * Walks DER with cursors to pull out who signed a PKCS#7 blob and the RSA key of an X.509
 * certificate; no signature is verified here. Constructed items are opened as cursors of their own
 * and their fields read in encoding order, so the order of the calls is the format.
 * pkcs7_parse_signed_data hands the first signer to parse_signer_info, x509_parse_rsa_key fills a
 * module_key, and pkcs7_signer_matches compares the two. The results borrow from the input, which
 * must outlive them.
 */
#include "kernel/module/pkcs7.h"

#include "kernel/module/der.h"
#include "orvex/errno.h"

namespace orvex::kernel {
namespace {

constexpr u8 oid_signed_data[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02};
constexpr u8 oid_data[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01};
constexpr u8 oid_sha256[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
constexpr u8 oid_rsa_encryption[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
constexpr u8 oid_sha256_with_rsa[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0b};
constexpr u8 oid_subject_key_id[] = {0x55, 0x1d, 0x0e};
constexpr u8 der_boolean = 0x01;

der_bytes bytes_of(const der_item &item) { return der_bytes{item.value, item.length}; }

// AlgorithmIdentifier: the OID, then optional parameters (NULL or absent).
bool read_algorithm(der_cursor *c, der_item *oid) {
  der_item alg;
  if (!der_expect(c, der_sequence, &alg))
    return false;
  der_cursor inner = der_open_item(alg);
  return der_expect(&inner, der_oid, oid);
}

// Expects a zeroed signer, since just the fields found are set. Unknown algorithms are recorded as
// false flags rather than refused, so a caller can tell an unsupported signature from a malformed
// one.
int parse_signer_info(const der_item &info, pkcs7_signer *signer) {
  der_cursor c = der_open_item(info);
  der_item item, oid;
  if (!der_expect(&c, der_integer, &item))
    return -err::badmsg;
  // The tag chooses how the signer is named: a SEQUENCE holds issuer and serial, context tag 0
  // holds a key identifier. The unused form keeps null pointers, which pkcs7_signer_matches relies
  // on.
  if (der_optional(&c, der_sequence, &item)) {
    der_cursor sid = der_open_item(item);
    der_item issuer, serial;
    if (!der_expect(&sid, der_sequence, &issuer) || !der_expect(&sid, der_integer, &serial)) {
      return -err::badmsg;
    }
    signer->issuer = der_bytes{issuer.whole, issuer.whole_length};
    signer->serial = bytes_of(serial);
  } else if (der_optional(&c, der_context_primitive(0), &item)) {
    signer->key_id = bytes_of(item);
  } else {
    return -err::badmsg;
  }
  if (!read_algorithm(&c, &oid))
    return -err::badmsg;
  signer->digest_sha256 = der_oid_is(oid, oid_sha256);
  signer->signed_attributes = der_optional(&c, der_context_constructed(0), &item);
  if (!read_algorithm(&c, &oid))
    return -err::badmsg;
  signer->signature_rsa =
      der_oid_is(oid, oid_rsa_encryption) || der_oid_is(oid, oid_sha256_with_rsa);
  if (!der_expect(&c, der_octet_string, &item))
    return -err::badmsg;
  signer->signature = bytes_of(item);
  return 0;
}

// The subject key identifier among the certificate's extensions, if any.
bool find_key_id(const der_item &extensions, der_bytes *key_id) {
  der_cursor outer = der_open_item(extensions);
  der_item list, ext;
  if (!der_expect(&outer, der_sequence, &list))
    return false;
  der_cursor c = der_open_item(list);
  // The loop ends at the end of the list or at something that is not a SEQUENCE; der_at_end tells
  // the two apart, so a list without a key identifier succeeds with key_id untouched.
  while (der_expect(&c, der_sequence, &ext)) {
    der_cursor e = der_open_item(ext);
    der_item oid, value, flag;
    if (!der_expect(&e, der_oid, &oid))
      return false;
    der_optional(&e, der_boolean, &flag);
    if (!der_expect(&e, der_octet_string, &value))
      return false;
    if (!der_oid_is(oid, oid_subject_key_id))
      continue;
    // The extension's octet string wraps DER of its own, here a second octet string with the
    // identifier inside.
    der_cursor v = der_open_item(value);
    der_item id;
    if (!der_expect(&v, der_octet_string, &id))
      return false;
    *key_id = bytes_of(id);
    return true;
  }
  return der_at_end(c);
}

// RSA public key from a SubjectPublicKeyInfo.
int read_rsa_key(const der_item &spki, module_key *key) {
  der_cursor c = der_open_item(spki);
  der_item oid, bits, seq, n, e;
  if (!read_algorithm(&c, &oid) || !der_expect(&c, der_bit_string, &bits))
    return -err::badmsg;
  if (!der_oid_is(oid, oid_rsa_encryption))
    return -err::nopkg;
  // A bit string of whole bytes: the first content byte (unused bits) is 0.
  if (bits.length < 1 || bits.value[0] != 0)
    return -err::badmsg;
  // Steps over the unused-bits byte: a 271-byte bit string leaves 270 bytes holding the SEQUENCE
  // of modulus and exponent.
  der_cursor b = der_open(bits.value + 1, bits.length - 1);
  if (!der_expect(&b, der_sequence, &seq))
    return -err::badmsg;
  der_cursor k = der_open_item(seq);
  if (!der_expect(&k, der_integer, &n) || !der_expect(&k, der_integer, &e))
    return -err::badmsg;
  key->modulus = bytes_of(n);
  key->exponent = bytes_of(e);
  return 0;
}

}  // namespace

int pkcs7_parse_signed_data(const u8 *p, u64 length, pkcs7_signer *signer) {
  *signer = pkcs7_signer{};
  der_cursor top = der_open(p, length);
  der_item content_info, oid, wrapped, signed_data, item, infos, info;
  if (!der_expect(&top, der_sequence, &content_info))
    return -err::badmsg;
  der_cursor ci = der_open_item(content_info);
  if (!der_expect(&ci, der_oid, &oid) || !der_oid_is(oid, oid_signed_data))
    return -err::badmsg;
  if (!der_expect(&ci, der_context_constructed(0), &wrapped))
    return -err::badmsg;
  der_cursor w = der_open_item(wrapped);
  if (!der_expect(&w, der_sequence, &signed_data))
    return -err::badmsg;

  // item is reused for fields whose tag is checked and whose contents are dropped, here the
  // version and the digest algorithms.
  der_cursor sd = der_open_item(signed_data);
  if (!der_expect(&sd, der_integer, &item) || !der_expect(&sd, der_set, &item))
    return -err::badmsg;
  // The signed data travels beside the blob: the content must be absent.
  if (!der_expect(&sd, der_sequence, &item))
    return -err::badmsg;
  der_cursor encap = der_open_item(item);
  if (!der_expect(&encap, der_oid, &oid) || !der_oid_is(oid, oid_data) || !der_at_end(encap)) {
    return -err::badmsg;
  }
  // Both are optional but must be tried in this order; left unread, either one would make the SET
  // of signers fail to match.
  der_optional(&sd, der_context_constructed(0), &item);  // certificates: never trusted
  der_optional(&sd, der_context_constructed(1), &item);  // revocation lists
  if (!der_expect(&sd, der_set, &infos))
    return -err::badmsg;
  der_cursor signers = der_open_item(infos);
  if (!der_expect(&signers, der_sequence, &info))
    return -err::badmsg;
  return parse_signer_info(info, signer);
}

int x509_parse_rsa_key(const u8 *p, u64 length, module_key *key) {
  *key = module_key{};
  der_cursor top = der_open(p, length);
  der_item cert, tbs, item, issuer, serial, spki;
  if (!der_expect(&top, der_sequence, &cert))
    return -err::badmsg;
  der_cursor c = der_open_item(cert);
  if (!der_expect(&c, der_sequence, &tbs))
    return -err::badmsg;
  der_cursor t = der_open_item(tbs);
  der_optional(&t, der_context_constructed(0), &item);  // version
  // In order: serial, signature algorithm, issuer, validity, subject, public key. The chained ||
  // keeps the reads in that order, and the dropped fields share item.
  if (!der_expect(&t, der_integer, &serial) || !der_expect(&t, der_sequence, &item) ||
      !der_expect(&t, der_sequence, &issuer) || !der_expect(&t, der_sequence, &item) ||
      !der_expect(&t, der_sequence, &item) || !der_expect(&t, der_sequence, &spki)) {
    return -err::badmsg;
  }
  key->serial = bytes_of(serial);
  key->issuer = der_bytes{issuer.whole, issuer.whole_length};
  int rc = read_rsa_key(spki, key);
  // On failure key already holds serial and issuer, so its contents count just when the result is
  // 0.
  if (rc != 0)
    return rc;
  der_optional(&t, der_context_primitive(1), &item);  // issuer unique id
  der_optional(&t, der_context_primitive(2), &item);  // subject unique id
  // A certificate without extensions is accepted with a null key_id; a malformed extension list is
  // refused.
  if (der_optional(&t, der_context_constructed(3), &item) && !find_key_id(item, &key->key_id)) {
    return -err::badmsg;
  }
  return 0;
}

// A signer named by key identifier is compared by that alone. A key without one has a null
// pointer, which der_bytes_equal treats as unequal, so there is no fallback to issuer and serial.
bool pkcs7_signer_matches(const pkcs7_signer &signer, const module_key &key) {
  if (signer.key_id.p != nullptr)
    return der_bytes_equal(signer.key_id, key.key_id);
  return der_bytes_equal(signer.issuer, key.issuer) && der_bytes_equal(signer.serial, key.serial);
}

}  // namespace orvex::kernel
