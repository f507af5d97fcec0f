// A 32-bit UEFI application that starts the image the way a 32-bit boot
// manager that knows the .compat record does: it reads \orvex from its own
// volume, finds the record's 32-bit entry, loads the PE image (headers and
// sections at their RVAs, the rest zeroed), hands the image its own handle
// with load options holding a command line and "initrd=" files, and calls the
// entry in the IA-32 convention. It reports what it handed over in "LD "
// lines on the firmware's console, for the boot test to compare with the
// kernel proper's report. Should the entry come back (it does on a processor
// without long mode), it reports the status through the firmware, which is
// still in control, and shuts the machine down through it.
#include "boot/lib/string.h"
#include "orvex/efi/boot_services.h"
#include "orvex/efi/file_loading.h"
#include "orvex/efi/loaded_image.h"
#include "orvex/efi/runtime_services.h"
#include "orvex/efi/simple_text.h"
#include "orvex/efi/system_table.h"
#include "orvex/pe_image.h"
#include "tests/support/efi_console_line.h"

namespace orvex::compat_loader {
namespace {

constexpr char16_t image_file[] = u"\\orvex";
constexpr char16_t options_file[] = u"\\options.txt";
constexpr u32 line_size = 256;
constexpr u32 status_load_error = efi_status_32(EFI_LOAD_ERROR);
constexpr u32 status_unsupported = efi_status_32(EFI_UNSUPPORTED);

efi_system_table_32_t *st;
efi_boot_services_32_t *bs;

// A firmware call in the IA-32 convention: the arguments as the prototype
// has them, 64-bit values included, on the stack.
template <typename... A>
u32 call(u32 function, A... args) {
  using fn = u32 (*)(A...);
  return reinterpret_cast<fn>(static_cast<uintptr_t>(function))(args...);
}

void print(const char *text) {
  auto *out = reinterpret_cast<efi_simple_text_output_protocol_32_t *>(static_cast<uintptr_t>(st->con_out));
  efi_char16_t line[line_size];
  test::efi_console_line(text, line, line_size);
  call(out->output_string, out, line);
}

// "key=0x..." words; the 32-bit program has no 64-bit division for a
// formatter, and every value it reports fits 32 bits.
void print_field(const char *key, u32 value) {
  char text[32];
  u32 n = 0;
  text[n++] = ' ';
  for (; *key; ++key) text[n++] = *key;
  text[n++] = '=';
  text[n++] = '0';
  text[n++] = 'x';
  for (int shift = 28; shift >= 0; shift -= 4) text[n++] = "0123456789abcdef"[(value >> shift) & 0xf];
  text[n] = 0;
  print(text);
}

u32 refuse(const char *why, u32 status) {
  print("LD error ");
  print(why);
  print_field("status", status);
  print("\n");
  return status == 0 ? status_load_error : status;
}

struct loaded_file {
  u8 *data;
  u32 size;
};

constexpr u32 below_4g = 0xffff'ffff;
constexpr u32 below_16m = 0xff'ffff;
// A second line of the options file with this word loads the image below
// 16 MiB, under the kernel proper's link address.
constexpr char load_low_word[] = "load=low";

u32 allocate(u32 size, efi_memory_type type, u8 **out, u32 limit = below_4g) {
  efi_physical_addr_t base = limit;
  const u32 status = call(bs->allocate_pages, u32{AllocateMaxAddress}, u32{type},
                          static_cast<u32>(efi_size_to_pages(size)), &base);
  *out = reinterpret_cast<u8 *>(static_cast<uintptr_t>(base));
  return status;
}

u32 read_file(efi_file_protocol_32_t *root, const char16_t *name, loaded_file *out) {
  u32 handle = 0;
  u32 status = call(root->open, root, &handle, reinterpret_cast<const efi_char16_t *>(name),
                    efi_u64_t{EFI_FILE_MODE_READ}, efi_u64_t{0});
  if (status != 0) return status;
  auto *file = reinterpret_cast<efi_file_protocol_32_t *>(static_cast<uintptr_t>(handle));
  static efi_file_info_buffer info;
  u32 info_size = sizeof(info);
  status = call(file->get_info, file, &EFI_FILE_INFO_GUID, &info_size, &info);
  if (status == 0) status = allocate(static_cast<u32>(info.file_size) + 2, EfiLoaderData, &out->data);
  if (status == 0) {
    u32 size = static_cast<u32>(info.file_size);
    status = call(file->read, file, &size, out->data);
    if (status == 0 && size != info.file_size) status = status_load_error;
    out->size = size;
  }
  call(file->close, file);
  return status;
}

template <typename T>
const T *at(const loaded_file &f, u32 offset) {
  return offset + sizeof(T) <= f.size ? reinterpret_cast<const T *>(f.data + offset) : nullptr;
}

// The .compat record's 32-bit entry, 0 when the image names none.
u32 compat_entry(const loaded_file &image, const pe_section_header *sections, u32 count) {
  for (u32 i = 0; i < count; ++i) {
    if (memcmp(sections[i].Name, ".compat", 8) != 0) continue;
    for (u32 off = sections[i].PointerToRawData; off < sections[i].PointerToRawData + sections[i].SizeOfRawData;) {
      const auto *rec = at<pe_compat_entry>(image, off);
      if (rec == nullptr || rec->record_version == 0 || rec->record_length < sizeof(*rec)) return 0;
      if (rec->record_version == pe_compat_record_version && rec->machine_type == coff_machine_i386)
        return rec->entry_rva;
      off += rec->record_length;
    }
  }
  return 0;
}

using image_entry_32 = u32 (*)(u32 handle, u32 system_table);

u32 run(u32 handle) {
  u32 interface = 0;
  u32 status = call(bs->handle_protocol, handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &interface);
  if (status != 0) return refuse("no loaded-image protocol", status);
  auto *self = reinterpret_cast<efi_loaded_image_protocol_32_t *>(static_cast<uintptr_t>(interface));
  status = call(bs->handle_protocol, self->device_handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &interface);
  if (status != 0) return refuse("no file system on its volume", status);
  auto *fs = reinterpret_cast<efi_simple_file_system_protocol_32_t *>(static_cast<uintptr_t>(interface));
  u32 root_handle = 0;
  if ((status = call(fs->open_volume, fs, &root_handle)) != 0) return refuse("cannot open its volume", status);
  auto *root = reinterpret_cast<efi_file_protocol_32_t *>(static_cast<uintptr_t>(root_handle));
  loaded_file image{}, options{};
  if ((status = read_file(root, image_file, &image)) != 0) return refuse("cannot read \\orvex", status);
  if ((status = read_file(root, options_file, &options)) != 0) return refuse("cannot read \\options.txt", status);

  const auto *dos = at<dos_header>(image, 0);
  if (dos == nullptr || dos->e_magic != dos_magic) return refuse("not a PE image", status_load_error);
  const auto *coff = at<coff_file_header>(image, dos->e_lfanew + 4);
  const auto *opt = coff ? at<pe32plus_optional_header>(image, dos->e_lfanew + 4 + sizeof(*coff)) : nullptr;
  if (opt == nullptr || opt->Magic != pe32plus_magic) return refuse("no PE32+ optional header", status_load_error);
  const u32 table = dos->e_lfanew + 4 + sizeof(*coff) + coff->SizeOfOptionalHeader;
  const auto *sections = at<pe_section_header>(image, table);
  if (sections == nullptr || table + coff->NumberOfSections * sizeof(pe_section_header) > image.size)
    return refuse("the section table is cut off", status_load_error);
  const u32 entry_rva = compat_entry(image, sections, coff->NumberOfSections);
  if (entry_rva == 0) return refuse("the image names no 32-bit entry", status_unsupported);

  // The load options: the options file's first line, in UTF-16.
  u32 n = 0;
  while (n < options.size && options.data[n] != '\n' && options.data[n] != '\r') ++n;
  u32 second = n;
  while (second < options.size && (options.data[second] == '\n' || options.data[second] == '\r')) ++second;
  const u32 low_length = sizeof(load_low_word) - 1;
  const bool low = options.size - second >= low_length &&
                   memcmp(options.data + second, load_low_word, low_length) == 0;

  // Loaded as a PE loader does: the whole image size, section alignment.
  u8 *base = nullptr;
  if ((status = allocate(opt->SizeOfImage, EfiLoaderCode, &base, low ? below_16m : below_4g)) != 0)
    return refuse("no memory for the image", status);
  memset(base, 0, opt->SizeOfImage);
  memcpy(base, image.data, opt->SizeOfHeaders);
  for (u32 i = 0; i < coff->NumberOfSections; ++i) {
    const pe_section_header &s = sections[i];
    const u32 raw = s.SizeOfRawData < s.VirtualSize ? s.SizeOfRawData : s.VirtualSize;
    if (s.PointerToRawData + raw > image.size || s.VirtualAddress + s.VirtualSize > opt->SizeOfImage)
      return refuse("a section lies outside the file or the image", status_load_error);
    memcpy(base + s.VirtualAddress, image.data + s.PointerToRawData, raw);
  }

  u8 *text = nullptr;
  if ((status = allocate((n + 1) * 2, EfiLoaderData, &text)) != 0) return refuse("no memory for the options", status);
  auto *wide = reinterpret_cast<efi_char16_t *>(text);
  for (u32 i = 0; i < n; ++i) wide[i] = options.data[i];
  wide[n] = 0;
  self->load_options = static_cast<u32>(reinterpret_cast<uintptr_t>(wide));
  self->load_options_size = (n + 1) * 2;
  self->image_base = static_cast<u32>(reinterpret_cast<uintptr_t>(base));
  self->image_size = opt->SizeOfImage;

  print("LD handed");
  print_field("base", static_cast<u32>(reinterpret_cast<uintptr_t>(base)));
  print_field("entry", entry_rva);
  print_field("options_len", n);
  print("\n");
  status = reinterpret_cast<image_entry_32>(base + entry_rva)(handle, static_cast<u32>(reinterpret_cast<uintptr_t>(st)));
  print("LD returned");
  print_field("status", status);
  print("\n");
  const auto *rt = reinterpret_cast<const efi_runtime_services_32_t *>(static_cast<uintptr_t>(st->runtime));
  call(rt->reset_system, u32{EfiResetShutdown}, status, u32{0}, u32{0});
  return status;
}

}  // namespace
}  // namespace orvex::compat_loader

extern "C" orvex::u32 efi_main(orvex::u32 image, orvex::efi_system_table_32_t *systab) {
  using namespace orvex::compat_loader;
  st = systab;
  bs = reinterpret_cast<orvex::efi_boot_services_32_t *>(static_cast<uintptr_t>(systab->boottime));
  print("LD compat loader\n");
  return run(image);
}
