// The UEFI stub's loading of the files that "initrd=" options name in the load
// options, over the stand-in firmware with a small file system, the image's
// own volume, which a device-path text ("fs1:...") also reaches. The first byte sets the
// firmware's read limit and how GetInfo lies; the rest are the load options.
// Whatever the options say, no file or volume stays open, nothing stays
// allocated on failure, and on success the area holds whole files back to back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "drivers/firmware/efi/stub/efi_call.h"
#include "drivers/firmware/efi/stub/initrd.h"
#include "drivers/firmware/efi/stub/load_options.h"
#include "drivers/firmware/efi/stub/options.h"
#include "tests/support/fake_efi.h"
#include "tests/support/fake_efi_protocols.h"
#include "tests/support/fuzz_input.h"

using namespace orvex;
using test::fuzz_check;

namespace {

constexpr size_t max_options = 4 << 10;

// Each file's bytes start with its own tag, so the loaded area can be read
// back as a sequence of whole files.
std::vector<u8> tagged(u8 tag, size_t n) {
  std::vector<u8> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = i == 0 ? tag : static_cast<u8>(tag * 7 + i);
  return v;
}

// The firmware and its volume, made afresh for each input (the stand-in
// firmware hands out its own tables from a bump area).
struct machine {
  machine()
      : fw(test::fake_efi_config{.low_size = 256 << 10, .high_size = 0}), image_fs(fw), paths(fw) {
    image_fs.files["a"] = tagged(1, 100);
    image_fs.files["b.img"] = tagged(2, 5000);
    image_fs.files["EFI\\c"] = tagged(3, 3);
    image_fs.files["empty"] = {};
    image_fs.files["lies"] = tagged(4, 64);
    image_fs.files["d"] = tagged(5, 300);
    paths.add_volume("fs1", image_fs);
    baseline_pages = fw.outstanding_pages();
    baseline_pool = fw.outstanding_pool_blocks();
  }
  test::fake_efi fw;
  test::fake_efi_file_system image_fs;
  test::fake_efi_device_path_from_text paths;
  u64 baseline_pages;
  u64 baseline_pool;
};

// The file whose bytes start with tag, and how much of it a load takes: what
// GetInfo claims, which for "lies" is not its length.
struct tagged_file {
  const std::vector<u8> *bytes;
  u64 loaded;
};
tagged_file file_with_tag(machine &m, u8 tag) {
  for (const auto &[name, bytes] : m.image_fs.files) {
    if (bytes.empty() || bytes[0] != tag)
      continue;
    const auto claim = m.image_fs.reported_sizes.find(name);
    return {&bytes, claim == m.image_fs.reported_sizes.end() ? bytes.size() : claim->second};
  }
  return {nullptr, 0};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > max_options + 1)
    return 0;
  const std::unique_ptr<machine> m = std::make_unique<machine>();
  const u8 flags = data[0];
  m->image_fs.read_limit = (flags & 3) == 0 ? ~0ull : (flags & 3) * 700;
  // GetInfo may claim more or fewer bytes than "lies" holds.
  m->image_fs.reported_sizes.clear();
  if (flags & 4)
    m->image_fs.reported_sizes["lies"] = (flags & 8) ? 1 << 20 : 10;
  efi_opt_nochunk = (flags >> 4) & 1;
  m->fw.set_load_options(data + 1, static_cast<u32>(size - 1), true);

  efi_status_t status = EFI_UNSUPPORTED;
  u64 addr = 0, length = 0;
  const u64 image = m->fw.loaded_image();
  const u64 hard_limit = (flags & 0x20) ? 0xffff'ffff : ~0ull;
  m->fw.run([&] {
    status = efi_load_files_from_cmdline(efi_pointer(image), efi_initrd_option.units, efi_initrd_option_size,
                                         hard_limit, hard_limit, &addr, &length);
  });

  fuzz_check(m->image_fs.open_handles() == 0);
  fuzz_check(m->fw.outstanding_pool_blocks() == m->baseline_pool);
  if (status == EFI_SUCCESS) {
    fuzz_check(length > 0 && addr != 0 && addr + length - 1 <= hard_limit);
    const u8 *p = reinterpret_cast<const u8 *>(addr);
    for (u64 at = 0; at < length;) {
      const tagged_file file = file_with_tag(*m, p[at]);
      fuzz_check(file.bytes != nullptr && file.loaded <= file.bytes->size() && file.loaded <= length - at);
      fuzz_check(std::memcmp(p + at, file.bytes->data(), file.loaded) == 0);
      at += file.loaded;
    }
    fuzz_check(m->fw.free_pages(addr, efi_size_to_pages(length)) == EFI_SUCCESS);
  }
  fuzz_check(m->fw.outstanding_pages() == m->baseline_pages);

  efi_opt_nochunk = 0;
  return 0;
}
