// A UEFI application that starts the image the way a boot-protocol loader
// does through the 64-bit EFI handover entry: it reads the image, a RAM disk
// and a command line from its own volume, places the protected-mode part,
// fills a boot_params from the image's header and enters at the
// protected-mode start + handover_offset + 0x200 with the System V
// convention (image handle, system table, boot_params), boot services still
// running. It reports what it handed over in "LD " lines on the firmware's
// console, for the boot test to compare with the kernel proper's report.
#include "boot/lib/string.h"
#include "boot/lib/vsnprintf.h"
#include "orvex/boot_params.h"
#include "orvex/efi/boot_services.h"
#include "orvex/efi/file_loading.h"
#include "orvex/efi/loaded_image.h"
#include "orvex/efi/simple_text.h"
#include "orvex/efi/system_table.h"
#include "orvex/round.h"
#include "orvex/setup_header.h"
#include "tests/support/efi_console_line.h"

namespace orvex::handover_loader {
namespace {

constexpr char16_t image_file[] = u"\\orvex";
constexpr char16_t initrd_file[] = u"\\initrd.img";
constexpr char16_t cmdline_file[] = u"\\cmdline.txt";
constexpr u64 below_4g = 0xFFFF'FFFF;
constexpr u32 line_size = 256;

efi_system_table_64_t *st;
efi_boot_services_64_t *bs;

void print(const char *text) {
  auto *out = reinterpret_cast<efi_simple_text_output_protocol_64_t *>(st->con_out);
  efi_char16_t line[line_size];
  test::efi_console_line(text, line, line_size);
  out->output_string(out, line);
}

template <typename... Args>
void report(const char *fmt, Args... args) {
  char text[line_size];
  boot_snprintf(text, sizeof(text), fmt, args...);
  print(text);
}

// Reports and gives the firmware control back; the boot test sees the line.
efi_status_t refuse(const char *why, efi_status_t status) {
  report("LD error %s (status %#llx)\n", why, static_cast<unsigned long long>(status));
  return status == EFI_SUCCESS ? EFI_LOAD_ERROR : status;
}

const efi_char16_t *name16(const char16_t *text) { return reinterpret_cast<const efi_char16_t *>(text); }

struct loaded_file {
  u8 *data;
  u64 size;
};

// Pages for size bytes below limit, aligned to align (a power of two, at
// least a page), as the given memory type.
efi_status_t allocate(u64 size, u64 align, u64 limit, efi_memory_type type, u64 *address) {
  const u64 slack = align > EFI_PAGE_SIZE ? align : 0;
  efi_physical_addr_t base = limit;
  const efi_status_t status =
      bs->allocate_pages(AllocateMaxAddress, type, efi_size_to_pages(size + slack), &base);
  if (status != EFI_SUCCESS) return status;
  *address = round_up(base, align);
  return EFI_SUCCESS;
}

efi_status_t read_file(void *root, const char16_t *name, u64 limit, loaded_file *out) {
  auto *dir = static_cast<efi_file_protocol_64_t *>(root);
  void *handle = nullptr;
  efi_status_t status = dir->open(dir, &handle, name16(name), EFI_FILE_MODE_READ, 0);
  if (status != EFI_SUCCESS) return status;
  auto *file = static_cast<efi_file_protocol_64_t *>(handle);
  efi_file_info_buffer info;
  efi_uintn_t info_size = sizeof(info);
  status = file->get_info(file, &EFI_FILE_INFO_GUID, &info_size, &info);
  u64 address = 0;
  if (status == EFI_SUCCESS) status = allocate(info.file_size + 1, EFI_PAGE_SIZE, limit, EfiLoaderData, &address);
  if (status == EFI_SUCCESS) {
    efi_uintn_t size = info.file_size;
    status = file->read(file, &size, reinterpret_cast<void *>(address));
    if (status == EFI_SUCCESS && size != info.file_size) status = EFI_DEVICE_ERROR;
  }
  file->close(file);
  out->data = reinterpret_cast<u8 *>(address);
  out->size = info.file_size;
  return status;
}

efi_status_t open_own_volume(efi_handle_t image, void **root) {
  void *interface = nullptr;
  efi_status_t status = bs->handle_protocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &interface);
  if (status != EFI_SUCCESS) return status;
  auto *loaded = static_cast<efi_loaded_image_protocol_64_t *>(interface);
  status = bs->handle_protocol(reinterpret_cast<efi_handle_t>(loaded->device_handle),
                               &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &interface);
  if (status != EFI_SUCCESS) return status;
  auto *fs = static_cast<efi_simple_file_system_protocol_64_t *>(interface);
  return fs->open_volume(fs, root);
}

using handover_entry = void (*)(efi_handle_t image, efi_system_table_64_t *systab, boot_params *bp);

efi_status_t run(efi_handle_t image) {
  void *root = nullptr;
  efi_status_t status = open_own_volume(image, &root);
  if (status != EFI_SUCCESS) return refuse("cannot open the volume it was loaded from", status);
  loaded_file kernel{}, initrd{}, cmdline{};
  if ((status = read_file(root, image_file, below_4g, &kernel)) != EFI_SUCCESS)
    return refuse("cannot read \\orvex", status);

  setup_header hdr;
  if (kernel.size < setup_header_offset + sizeof(hdr)) return refuse("the image is too short", EFI_LOAD_ERROR);
  memcpy(&hdr, kernel.data + setup_header_offset, sizeof(hdr));
  if (hdr.header != setup_header_magic || hdr.boot_flag != boot_flag_signature)
    return refuse("no boot-protocol header", EFI_LOAD_ERROR);
  if (!(hdr.xloadflags & xlf_efi_handover_64) || hdr.handover_offset == 0)
    return refuse("the image has no 64-bit EFI handover entry", EFI_UNSUPPORTED);
  const u64 part_offset = (u64{hdr.setup_sects} + 1) * setup_sector_size;
  const u64 part_size = u64{hdr.syssize} * syssize_unit;
  if (part_offset + part_size > kernel.size) return refuse("the image is shorter than its header says", EFI_LOAD_ERROR);

  if ((status = read_file(root, initrd_file, hdr.initrd_addr_max, &initrd)) != EFI_SUCCESS)
    return refuse("cannot read \\initrd.img", status);
  if ((status = read_file(root, cmdline_file, below_4g, &cmdline)) != EFI_SUCCESS)
    return refuse("cannot read \\cmdline.txt", status);
  while (cmdline.size && (cmdline.data[cmdline.size - 1] == '\n' || cmdline.data[cmdline.size - 1] == '\r'))
    --cmdline.size;
  if (cmdline.size > hdr.cmdline_size) return refuse("the command line is too long for the image", EFI_LOAD_ERROR);
  cmdline.data[cmdline.size] = 0;

  // The protected-mode part runs where it lies: room for all the memory the
  // image uses from its start, at the alignment it asks for.
  const u64 area = hdr.init_size > part_size ? hdr.init_size : part_size;
  u64 part = 0;
  if ((status = allocate(area, hdr.kernel_alignment, below_4g, EfiLoaderCode, &part)) != EFI_SUCCESS)
    return refuse("no memory for the protected-mode part", status);
  memcpy(reinterpret_cast<void *>(part), kernel.data + part_offset, part_size);

  u64 bp_address = 0;
  if ((status = allocate(sizeof(boot_params), EFI_PAGE_SIZE, below_4g, EfiLoaderData, &bp_address)) != EFI_SUCCESS)
    return refuse("no memory for boot_params", status);
  auto *bp = reinterpret_cast<boot_params *>(bp_address);
  memset(bp, 0, sizeof(*bp));
  memcpy(&bp->hdr, &hdr, sizeof(hdr));
  constexpr u8 loader_undefined = 0xFF;
  bp->hdr.type_of_loader = loader_undefined;
  bp->hdr.code32_start = static_cast<u32>(part);
  boot_params_set_cmd_line_ptr(bp, reinterpret_cast<u64>(cmdline.data));
  bp->hdr.ramdisk_image = static_cast<u32>(reinterpret_cast<u64>(initrd.data));
  bp->hdr.ramdisk_size = static_cast<u32>(initrd.size);

  const u64 entry = part + hdr.handover_offset + efi_handover_64_offset;
  report("LD handed bp=%#llx part=%#llx entry=%#llx cmdline_len=%llu initrd=%#llx initrd_size=%#llx\n",
         static_cast<unsigned long long>(bp_address), static_cast<unsigned long long>(part),
         static_cast<unsigned long long>(entry), static_cast<unsigned long long>(cmdline.size),
         static_cast<unsigned long long>(reinterpret_cast<u64>(initrd.data)),
         static_cast<unsigned long long>(initrd.size));
  reinterpret_cast<handover_entry>(entry)(image, st, bp);
  return refuse("the handover entry returned", EFI_LOAD_ERROR);
}

}  // namespace
}  // namespace orvex::handover_loader

extern "C" orvex::efi_status_t EFIAPI efi_main(orvex::efi_handle_t image, orvex::efi_system_table_64_t *systab) {
  using namespace orvex::handover_loader;
  st = systab;
  bs = reinterpret_cast<orvex::efi_boot_services_64_t *>(systab->boottime);
  print("LD handover loader\n");
  return run(image);
}
