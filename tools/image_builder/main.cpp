// image_builder --real-mode FILE --protected FILE --version-text TEXT --output FILE
//               [--pe-entry SYMBOL] [--compat-entry SYMBOL] [--handover-entry SYMBOL]
//               [--handover-32 yes]
// Writes the image file; the payload figures come from the kernel proper's
// build. Exit status 1 with a message on stderr when an input is refused.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "orvex/kernel_payload_constants.h"
#include "orvex/payload_inflate_constants.h"
#include "tools/image_builder/image_builder.h"

namespace {

// Only a failed open returns false; an empty file succeeds and leaves out empty.
bool read_file(const std::string &path, std::vector<orvex::u8> *out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

// Status 2 marks a malformed command line, apart from the 1 used for refused inputs and file
// errors.
int usage() {
  std::fprintf(stderr,
               "usage: image_builder --real-mode FILE --protected FILE --version-text TEXT --output FILE\n"
               "       [--pe-entry SYMBOL] [--compat-entry SYMBOL] [--handover-entry SYMBOL] [--handover-32 yes]\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  using namespace orvex;
  std::string real_mode, protected_part, output, version;
  image_builder::image_inputs in;
  // Options come as name and value pairs, so i lands on names only and argv[i + 1] always exists.
  // A last name without a value ends the loop unread and is left to the parity test below.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    if (key == "--real-mode") real_mode = argv[i + 1];
    else if (key == "--protected") protected_part = argv[i + 1];
    else if (key == "--output") output = argv[i + 1];
    else if (key == "--version-text") version = argv[i + 1];
    else if (key == "--pe-entry") in.pe_entry_symbol = argv[i + 1];
    else if (key == "--compat-entry") in.compat_entry_symbol = argv[i + 1];
    else if (key == "--handover-entry") in.handover_entry_symbol = argv[i + 1];
    else if (key == "--handover-32") in.handover_32_works = std::string(argv[i + 1]) == "yes";
    else return usage();
  }
  // argc counts the program name, so complete pairs make it odd: four pairs give 9, while 10 means
  // a name without its value.
  if (real_mode.empty() || protected_part.empty() || output.empty() || argc % 2 == 0) return usage();

  in.kernel_version_text = version;
  // The values are matched by position, so they must keep the field order of payload_facts;
  // swapping two of the same type would still compile.
  in.payload = {payload_input_size, payload_output_size, kernel_extent_size, payload_inflate_overrun};
  // The second file is not tried once the first fails, and the message names both because the
  // result does not tell which one it was.
  if (!read_file(real_mode, &in.real_mode) || !read_file(protected_part, &in.protected_elf)) {
    std::fprintf(stderr, "image_builder: cannot read %s or %s\n", real_mode.c_str(), protected_part.c_str());
    return 1;
  }
  std::vector<u8> file;
  image_builder::image_layout layout;
  std::string error;
  if (!image_builder::build_image(in, &file, &layout, &error)) {
    std::fprintf(stderr, "image_builder: refused: %s\n", error.c_str());
    return 1;
  }
  // Opening truncates the output, so it waits until build_image has succeeded; a refused input
  // leaves an earlier image untouched.
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(file.data()), static_cast<std::streamsize>(file.size()));
  // This catches a failed open as well, since writing to an unopened stream puts it in a failed
  // state.
  if (!out) {
    std::fprintf(stderr, "image_builder: cannot write %s\n", output.c_str());
    return 1;
  }
  return 0;
}
