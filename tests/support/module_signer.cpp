/*
 * Makes throwaway RSA keys and detached signatures by running the openssl command line tool
 * through the shell, and appends such signatures to module images. Data travels through files in
 * the object's temporary directory: an operation writes its input there, runs openssl, and takes
 * its answer from an output file or the exit status. The constructor creates the key and
 * certificate files that the other methods read. Signing and checking reuse fixed file names, so
 * calls on one object must not overlap.
 */
#include "tests/support/module_signer.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "tools/modsign/module_trailer.h"

namespace orvex::test {

std::vector<u8> read_file_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::runtime_error("cannot read " + path);
  return std::vector<u8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file_bytes(const std::string &path, const std::vector<u8> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // A failed open has already set the stream's error state and turned the write into a no-op, so
  // this check catches it too.
  if (!out)
    throw std::runtime_error("cannot write " + path);
}

openssl_keys::openssl_keys(u32 bits, const std::string &common_name) {
  char templ[] = "/tmp/orvex-keys-XXXXXX";
  if (mkdtemp(templ) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  // Must be set before the first run(), because path() and the log file are built on it.
  dir_ = templ;
  run("openssl req -new -x509 -newkey rsa:" + std::to_string(bits) + " -nodes -days 2 -subj '/CN=" +
      common_name + "' -keyout " + path("key.pem") + " -out " + path("cert.pem"));
  run("openssl x509 -in " + path("cert.pem") + " -outform DER -out " + path("cert.der"));
}

openssl_keys::~openssl_keys() {
  std::string command = "rm -rf '" + dir_ + "'";
  if (std::system(command.c_str()) != 0) {
    // Nothing to do: a leftover temporary directory is harmless.
  }
}

void openssl_keys::run(const std::string &command) const {
  // The redirection truncates the log each time, so the exception below quotes only the command
  // that failed.
  std::string full = command + " >" + path("openssl.log") + " 2>&1";
  if (std::system(full.c_str()) != 0) {
    std::ifstream log(path("openssl.log"));
    std::string output((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    throw std::runtime_error(command + " failed:\n" + output);
  }
}

std::vector<u8> openssl_keys::certificate_der() const { return read_file_bytes(path("cert.der")); }

std::vector<u8> openssl_keys::sign(const std::vector<u8> &data, const std::string &digest,
                                   const std::string &extra) const {
  write_file_bytes(path("data.bin"), data);
  // -binary stops openssl from translating line endings, so the signature covers exactly the bytes
  // given.
  run("openssl cms -sign -binary -noattr -nocerts " + extra + " -md " + digest +
      " -outform DER -signer " + path("cert.pem") + " -inkey " + path("key.pem") + " -in " +
      path("data.bin") + " -out " + path("data.p7s"));
  return read_file_bytes(path("data.p7s"));
}

bool openssl_keys::openssl_verifies(const std::vector<u8> &data,
                                    const std::vector<u8> &pkcs7) const {
  write_file_bytes(path("check.bin"), data);
  write_file_bytes(path("check.p7s"), pkcs7);
  // The signature carries no certificate, so -certfile supplies the signer's; -noverify skips the
  // chain check, which a self-signed certificate would not pass.
  std::string command = "openssl cms -verify -binary -inform DER -in " + path("check.p7s") +
                        " -content " + path("check.bin") + " -certfile " + path("cert.pem") +
                        " -nointern -noverify -out /dev/null >" + path("verify.log") + " 2>&1";
  return std::system(command.c_str()) == 0;
}

std::vector<u8> openssl_keys::sign_module(const std::vector<u8> &file) const {
  std::vector<u8> out(file);
  // The signature covers the file alone, so it is made before anything is appended.
  std::vector<u8> trailer = tools::module_signature_trailer(sign(file));
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

}  // namespace orvex::test
