#pragma once
// Keys and signatures for module tests, made by openssl in a private
// temporary directory that lives as long as the object.
#include <string>
#include <vector>

#include "orvex/types.h"

namespace orvex::test {

class openssl_keys {
 public:
  // A self-signed RSA certificate of that size and its private key.
  explicit openssl_keys(u32 bits, const std::string &common_name = "Orvex module test key");
  ~openssl_keys();
  openssl_keys(const openssl_keys &) = delete;
  openssl_keys &operator=(const openssl_keys &) = delete;

  std::vector<u8> certificate_der() const;
  // A detached DER SignedData over data, without signed attributes or
  // certificates, as the build signs modules.
  // extra: further openssl cms options (such as -keyid).
  std::vector<u8> sign(const std::vector<u8> &data, const std::string &digest = "sha256",
                       const std::string &extra = "") const;
  // openssl cms -verify's answer on the same bytes, against this certificate.
  bool openssl_verifies(const std::vector<u8> &data, const std::vector<u8> &pkcs7) const;
  // The file followed by its signature and the trailer.
  std::vector<u8> sign_module(const std::vector<u8> &file) const;

 private:
  std::string path(const char *name) const { return dir_ + "/" + name; }
  void run(const std::string &command) const;  // throws with openssl's own output
  std::string dir_;
};

std::vector<u8> read_file_bytes(const std::string &path);
void write_file_bytes(const std::string &path, const std::vector<u8> &bytes);

}  // namespace orvex::test
