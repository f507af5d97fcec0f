/*
 * Builds fake UEFI device protocols for tests: constructing a device allocates its interface block
 * in firmware memory, fills in the member entry points and installs the block on a new handle.
 * When code under test calls such a member, the function finds its fake and answers from that
 * object's public fields inside fake_efi::serve, so a test steers replies by changing fields.
 * Graphics, UGA and PCI fakes are found by interface address in a per-type map, while the SMBIOS
 * and Apple fakes occupy one slot each. Destructors and several methods go through
 * fake_efi::current(), so the firmware passed to a constructor must be the current one for as long
 * as the device lives.
 */
#include "tests/support/fake_efi_devices.h"

#include <cstring>
#include <map>
#include <stdexcept>

#include "orvex/efi/apple.h"
#include "orvex/efi/pci_io.h"
#include "orvex/pci_config.h"
#include "tests/support/fake_efi_protocols.h"

namespace orvex::test {
namespace {

// Holds one map per device type, from interface address to the fake behind it. The map stores the
// fake's own address, so a fake must stay where it was constructed; a copy or a moved object would
// not be the one that calls reach.
template <typename T>
std::map<u64, T *> &registry() {
  static std::map<u64, T *> m;
  return m;
}

// Turns the self pointer of a protocol call back into its fake. An unknown address, such as that
// of an already destroyed device, throws instead of returning an EFI status, so a test stops on it
// rather than taking it for a firmware error.
template <typename T>
T &of(void *self) {
  auto it = registry<T>().find(reinterpret_cast<uintptr_t>(self));
  if (it == registry<T>().end())
    throw std::logic_error("a device member called on an interface no fake owns");
  return *it->second;
}

u64 low(fake_efi &fw, size_t size) { return reinterpret_cast<uintptr_t>(fw.firmware_alloc(size, 16)); }

// Converts a test's mode into the UEFI structure. A scan line of 0 becomes the width: 1366 with 0
// gives 1366, while 1366 with 1376 keeps the padded 1376.
efi_graphics_output_mode_info_t info_of(const fake_efi_gop_mode &m) {
  efi_graphics_output_mode_info_t info{};
  info.horizontal_resolution = m.width;
  info.vertical_resolution = m.height;
  info.pixel_format = static_cast<efi_graphics_pixel_format>(m.format);
  info.pixel_information = m.masks;
  info.pixels_per_scan_line = m.pixels_per_scan_line != 0 ? m.pixels_per_scan_line : m.width;
  return info;
}

// ---- graphics output

efi_status_t EFIAPI gop_query(void *self, u32 number, efi_uintn_t *size, void **info) {
  fake_efi_gop &g = of<fake_efi_gop>(self);
  fake_efi &fw = fake_efi::current();
  return fw.serve("QueryMode", {number}, [&]() -> efi_status_t {
    // The arguments are checked before the pool allocation, so a refused query leaves no block
    // behind and does not touch the outputs.
    if (number >= g.modes.size() || size == nullptr || info == nullptr)
      return EFI_INVALID_PARAMETER;
    void *block = nullptr;
    const efi_status_t status = fw.allocate_pool(EfiBootServicesData, sizeof(efi_graphics_output_mode_info_t), &block);
    if (status != EFI_SUCCESS)
      return status;
    const efi_graphics_output_mode_info_t copy = info_of(g.modes[number]);
    std::memcpy(block, &copy, sizeof copy);
    *size = sizeof copy;
    *info = block;
    return EFI_SUCCESS;
  });
}

efi_status_t EFIAPI gop_set(void *self, u32 number) {
  fake_efi_gop &g = of<fake_efi_gop>(self);
  return fake_efi::current().serve("SetMode", {number}, [&]() -> efi_status_t {
    // Recorded before either failure check, so set_calls also holds the requests that were
    // refused.
    g.set_calls.push_back(number);
    // A forced status wins over the range check and leaves the current mode and the Mode record as
    // they were.
    if (g.set_status != EFI_SUCCESS)
      return g.set_status;
    if (number >= g.modes.size())
      return EFI_UNSUPPORTED;
    g.current = number;
    // Rewrites the Mode record and its information block in place, so pointers the caller already
    // holds show the new mode.
    g.sync();
    return EFI_SUCCESS;
  });
}

// ---- UGA

efi_status_t EFIAPI uga_get_mode(void *self, u32 *width, u32 *height, u32 *depth, u32 *refresh) {
  fake_efi_uga &u = of<fake_efi_uga>(self);
  return fake_efi::current().serve("UgaGetMode", {}, [&]() -> efi_status_t {
    // A forced failure returns before the outputs are written. On success only the resolution
    // comes from the fake; depth and refresh rate are fixed.
    if (u.get_status != EFI_SUCCESS)
      return u.get_status;
    *width = u.width;
    *height = u.height;
    *depth = 32;
    *refresh = 60;
    return EFI_SUCCESS;
  });
}

// ---- PCI I/O

efi_status_t EFIAPI pci_read(void *self, efi_pci_io_width width, u32 offset, efi_uintn_t count, void *buffer) {
  fake_efi_pci_device &d = of<fake_efi_pci_device>(self);
  return fake_efi::current().serve("PciRead", {width, offset, count}, [&]() -> efi_status_t {
    // The width value is the base-two logarithm of the element size. Width 2 with count 1 is 4
    // bytes, which fits the 256-byte space at offset 252 but is refused at 254, where it would end
    // at 258.
    const u64 bytes = (1ull << width) * count;
    if (width > EfiPciIoWidthUint64 || offset + bytes > sizeof d.config)
      return EFI_INVALID_PARAMETER;
    // Matches only the starting offset of the access: a longer read that begins earlier and runs
    // across a listed offset still succeeds.
    for (u32 at : d.fail_read_at)
      if (at == offset)
        return EFI_DEVICE_ERROR;
    std::memcpy(buffer, d.config + offset, bytes);
    return EFI_SUCCESS;
  });
}

efi_status_t EFIAPI pci_write(void *self, efi_pci_io_width width, u32 offset, efi_uintn_t count, void *buffer) {
  fake_efi_pci_device &d = of<fake_efi_pci_device>(self);
  return fake_efi::current().serve("PciWrite", {width, offset, count}, [&]() -> efi_status_t {
    const u64 bytes = (1ull << width) * count;
    if (width > EfiPciIoWidthUint64 || offset + bytes > sizeof d.config)
      return EFI_INVALID_PARAMETER;
    // Fails before the copy, so a refused write changes neither the configuration space nor the
    // log.
    if (d.fail_writes)
      return EFI_DEVICE_ERROR;
    std::memcpy(d.config + offset, buffer, bytes);
    // Only single 16-bit writes are logged; other widths and counts change config without an
    // entry. The value is read back after the copy, so the log holds what was stored.
    if (width == EfiPciIoWidthUint16 && count == 1)
      d.writes.push_back({offset, d.config_word(offset)});
    return EFI_SUCCESS;
  });
}

efi_status_t EFIAPI pci_location(void *self, efi_uintn_t *segment, efi_uintn_t *bus, efi_uintn_t *dev,
                                 efi_uintn_t *function) {
  fake_efi_pci_device &d = of<fake_efi_pci_device>(self);
  return fake_efi::current().serve("GetLocation", {}, [&]() -> efi_status_t {
    // With a forced failure the four outputs keep whatever the caller had in them.
    if (d.location_status != EFI_SUCCESS)
      return d.location_status;
    *segment = d.segment;
    *bus = d.bus;
    *dev = d.dev;
    *function = d.function;
    return EFI_SUCCESS;
  });
}

// ---- SMBIOS, Apple

fake_efi_smbios *smbios_now;
fake_efi_apple_properties *properties_now;
fake_efi_apple_set_os *set_os_now;

// Fetches a slot's fake, throwing when none is alive; the label only serves the message.
template <typename T>
T &one(T *p, const char *what) {
  if (p == nullptr)
    throw std::logic_error(std::string("no fake ") + what + " alive");
  return *p;
}

// Takes the slot for a newly constructed fake. Constructors call it first: if it throws, nothing
// has been allocated or installed, and since the destructor of a half-built object does not run,
// the slot still points to the earlier fake.
template <typename T>
void claim(T *&slot, T *self) {
  if (slot != nullptr)
    throw std::logic_error("a second fake of the same protocol");
  slot = self;
}

efi_status_t EFIAPI smbios_get_next(void *, u16 *handle, u8 *type, void **record, void **producer) {
  fake_efi_smbios &s = one(smbios_now, "SMBIOS protocol");
  // The argument list is evaluated before the null checks in the body, so null pointers have to be
  // replaced by 0 here.
  return fake_efi::current().serve("SmbiosGetNext", {handle ? *handle : 0u, type ? *type : 0u}, [&]() -> efi_status_t {
    if (handle == nullptr || record == nullptr)
      return EFI_INVALID_PARAMETER;
    if (*handle != EFI_SMBIOS_HANDLE_PI_RESERVED)
      return EFI_UNSUPPORTED;  // only the search from the start is served
    // Returns the first record in list order whose type matches; a null type accepts the first
    // record of all. The caller gets the address of the record itself, not a copy.
    for (u64 at : s.records) {
      const auto *h = reinterpret_cast<const smbios_record_header *>(at);
      if (type != nullptr && h->type != *type)
        continue;
      *handle = h->handle;
      *record = reinterpret_cast<void *>(at);
      if (producer != nullptr)
        *producer = nullptr;
      return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
  });
}

efi_status_t EFIAPI properties_get_all(void *, void *buffer, u32 *size) {
  fake_efi_apple_properties &p = one(properties_now, "Apple properties protocol");
  return fake_efi::current().serve("GetAllProperties", {size ? *size : 0u}, [&]() -> efi_status_t {
    if (size == nullptr)
      return EFI_INVALID_PARAMETER;
    // Growth happens only when a buffer is supplied, so asking for the size does not use up
    // grow_times. With a 100-byte blob, grow_times 1 and grow_by 16, the size query answers 100,
    // the copy into 100 bytes grows the blob to 116 and is told it is too small, and a retry with
    // 116 succeeds.
    if (buffer != nullptr && p.grow_times > 0) {
      p.grow_times--;
      p.blob.insert(p.blob.end(), p.grow_by, 0xab);
    }
    if (buffer == nullptr || *size < p.blob.size()) {
      *size = static_cast<u32>(p.blob.size());
      return EFI_BUFFER_TOO_SMALL;
    }
    // The whole blob is copied before the size and status are settled, so reported_size can differ
    // from the bytes written and copy_status can report an error over a filled buffer.
    std::memcpy(buffer, p.blob.data(), p.blob.size());
    *size = p.reported_size.value_or(static_cast<u32>(p.blob.size()));
    return p.copy_status;
  });
}

// The call carries no self pointer, which is why this protocol is found through a slot and not by
// interface address. The text is copied and recorded whatever status is then returned.
efi_status_t EFIAPI set_os_vendor(const char *text) {
  fake_efi_apple_set_os &o = one(set_os_now, "Apple set-OS protocol");
  return fake_efi::current().serve("SetOsVendor", {}, [&] {
    o.vendors.emplace_back(text);
    return o.status;
  });
}

efi_status_t EFIAPI set_os_version(const char *text) {
  fake_efi_apple_set_os &o = one(set_os_now, "Apple set-OS protocol");
  return fake_efi::current().serve("SetOsVersion", {}, [&] {
    o.versions.emplace_back(text);
    return o.status;
  });
}

}  // namespace

// The block is sized for the 64-bit layout in either case, and both offsets are handed over for
// each member so one constructor covers both layouts. The Mode record and information block must
// be allocated before sync() fills them, and the interface is installed only once it is complete.
fake_efi_gop::fake_efi_gop(fake_efi &fw, std::vector<fake_efi_gop_mode> list, u32 now, bool console_out, u64 fb)
    : frame_buffer(fb), modes(std::move(list)), current(now) {
  void *p = fw.firmware_alloc(sizeof(efi_graphics_output_protocol_64_t), 16);
  interface = reinterpret_cast<uintptr_t>(p);
  registry<fake_efi_gop>()[interface] = this;
  mode_record = low(fw, sizeof(efi_graphics_output_protocol_mode_64_t));
  info = low(fw, sizeof(efi_graphics_output_mode_info_t));
  fake_efi_put_member(fw, p, offsetof(efi_graphics_output_protocol_64_t, query_mode),
                      offsetof(efi_graphics_output_protocol_32_t, query_mode), fw.entry<&gop_query>());
  fake_efi_put_member(fw, p, offsetof(efi_graphics_output_protocol_64_t, set_mode),
                      offsetof(efi_graphics_output_protocol_32_t, set_mode), fw.entry<&gop_set>());
  fake_efi_put_member(fw, p, offsetof(efi_graphics_output_protocol_64_t, mode),
                      offsetof(efi_graphics_output_protocol_32_t, mode), mode_record);
  sync();
  handle = fw.new_handle();
  fw.install_protocol(handle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, interface);
  if (console_out)
    fw.install_protocol(handle, EFI_CONSOLE_OUT_DEVICE_GUID, low(fw, 16));
}

fake_efi_gop::~fake_efi_gop() {
  // Dropping the map entry makes a later call through a stale interface pointer throw instead of
  // reaching a dead object.
  registry<fake_efi_gop>().erase(interface);
  fake_efi::current().remove_handle(handle);
}

void fake_efi_gop::sync() {
  // A current number outside the list gives zeroed information, while the record still reports
  // that number as the mode.
  const efi_graphics_output_mode_info_t now = current < modes.size() ? info_of(modes[current]) : efi_graphics_output_mode_info_t{};
  std::memcpy(reinterpret_cast<void *>(info), &now, sizeof now);
  const u32 max = static_cast<u32>(modes.size());
  // Uses the scan line rather than the visible width, at 4 bytes per pixel: 1024 by 768 without
  // padding gives 3145728 bytes. Widening first keeps the product from wrapping at 32 bits.
  const u64 size = static_cast<u64>(now.pixels_per_scan_line) * now.vertical_resolution * 4;
  // The record's layout follows the firmware's bitness. The 32-bit form stores the information
  // address and the frame buffer size in 32 bits, so both have to fit there. The frame buffer
  // address is only a number; no memory is allocated for it here.
  if (fake_efi::current().is_64bit()) {
    auto *m = reinterpret_cast<efi_graphics_output_protocol_mode_64_t *>(mode_record);
    *m = {max, current, info, sizeof now, frame_buffer, size};
  } else {
    auto *m = reinterpret_cast<efi_graphics_output_protocol_mode_32_t *>(mode_record);
    *m = {max, current, static_cast<u32>(info), sizeof now, frame_buffer, static_cast<u32>(size), 0};
  }
}

fake_efi_uga::fake_efi_uga(fake_efi &fw, u32 w, u32 h, bool with_pci) : width(w), height(h) {
  void *p = fw.firmware_alloc(sizeof(efi_uga_draw_protocol_64_t), 16);
  interface = reinterpret_cast<uintptr_t>(p);
  registry<fake_efi_uga>()[interface] = this;
  fake_efi_put_member(fw, p, offsetof(efi_uga_draw_protocol_64_t, get_mode), offsetof(efi_uga_draw_protocol_32_t, get_mode),
                      fw.entry<&uga_get_mode>());
  handle = fw.new_handle();
  fw.install_protocol(handle, EFI_UGA_DRAW_PROTOCOL_GUID, interface);
  // This PCI I/O block gets no members and no map entry: it is there to be found on the handle,
  // not to be called.
  if (with_pci)
    fw.install_protocol(handle, EFI_PCI_IO_PROTOCOL_GUID, low(fw, sizeof(efi_pci_io_protocol_64_t)));
}

fake_efi_uga::~fake_efi_uga() {
  registry<fake_efi_uga>().erase(interface);
  fake_efi::current().remove_handle(handle);
}

fake_efi_pci_device::fake_efi_pci_device(fake_efi &fw, u16 vendor, u16 device, u16 class_word, u64 b, u64 d, u64 f,
                                         u64 s)
    : segment(s), bus(b), dev(d), function(f) {
  void *p = fw.firmware_alloc(sizeof(efi_pci_io_protocol_64_t), 16);
  interface = reinterpret_cast<uintptr_t>(p);
  registry<fake_efi_pci_device>()[interface] = this;
  fake_efi_put_member(fw, p, offsetof(efi_pci_io_protocol_64_t, pci_read), offsetof(efi_pci_io_protocol_32_t, pci_read),
                      fw.entry<&pci_read>());
  fake_efi_put_member(fw, p, offsetof(efi_pci_io_protocol_64_t, pci_write),
                      offsetof(efi_pci_io_protocol_32_t, pci_write), fw.entry<&pci_write>());
  fake_efi_put_member(fw, p, offsetof(efi_pci_io_protocol_64_t, get_location),
                      offsetof(efi_pci_io_protocol_32_t, get_location), fw.entry<&pci_location>());
  // The identity words go straight into config, so they do not appear in writes. Configuration
  // bytes that nobody sets read as zero.
  set_config_word(pci::reg_vendor_id, vendor);
  set_config_word(pci::reg_device_id, device);
  set_config_word(pci::reg_class_word, class_word);
  handle = fw.new_handle();
  fw.install_protocol(handle, EFI_PCI_IO_PROTOCOL_GUID, interface);
}

fake_efi_pci_device::~fake_efi_pci_device() {
  registry<fake_efi_pci_device>().erase(interface);
  fake_efi::current().remove_handle(handle);
}

// Copies the ROM into firmware memory, so the caller's vector may go away afterwards. The extra
// byte keeps the request above zero for an empty ROM; RomSize still gets the true length.
void fake_efi_pci_device::set_rom(const std::vector<u8> &rom) {
  void *copy = fake_efi::current().firmware_alloc(rom.size() + 1, 16);
  std::memcpy(copy, rom.data(), rom.size());
  set_rom_fields(rom.size(), reinterpret_cast<uintptr_t>(copy));
}

// RomSize is 64 bits wide in both layouts; RomImage is a pointer.
void fake_efi_pci_device::set_rom_fields(u64 size, u64 image) {
  fake_efi &fw = fake_efi::current();
  u8 *p = reinterpret_cast<u8 *>(interface);
  const size_t size_at = fw.is_64bit() ? offsetof(efi_pci_io_protocol_64_t, rom_size)
                                       : offsetof(efi_pci_io_protocol_32_t, rom_size);
  std::memcpy(p + size_at, &size, sizeof size);
  fake_efi_put_member(fw, p, offsetof(efi_pci_io_protocol_64_t, rom_image),
                      offsetof(efi_pci_io_protocol_32_t, rom_image), image);
}

// Does no bounds check, so offset may be at most 254. The memcpy allows odd offsets.
u16 fake_efi_pci_device::config_word(u32 offset) const {
  u16 v;
  std::memcpy(&v, config + offset, sizeof v);
  return v;
}

void fake_efi_pci_device::set_config_word(u32 offset, u16 value) { std::memcpy(config + offset, &value, sizeof value); }

fake_efi_smbios::fake_efi_smbios(fake_efi &fw, const std::vector<std::vector<u8>> &list) {
  claim(smbios_now, this);
  // Each record gets its own allocation, and the addresses keep the order of the list, which
  // decides the match when two records share a type. A record must hold at least a full header,
  // because the search reads its type and handle.
  for (const auto &r : list) {
    void *p = fw.firmware_alloc(r.size(), 8);
    std::memcpy(p, r.data(), r.size());
    records.push_back(reinterpret_cast<uintptr_t>(p));
  }
  void *p = fw.firmware_alloc(sizeof(efi_smbios_protocol_64_t), 16);
  fake_efi_put_member(fw, p, offsetof(efi_smbios_protocol_64_t, get_next), offsetof(efi_smbios_protocol_32_t, get_next),
                      fw.entry<&smbios_get_next>());
  interface = reinterpret_cast<uintptr_t>(p);
  handle = fw.new_handle();
  fw.install_protocol(handle, EFI_SMBIOS_PROTOCOL_GUID, interface);
}

fake_efi_smbios::~fake_efi_smbios() {
  // Frees the slot so that a later test can construct another fake of this protocol.
  smbios_now = nullptr;
  fake_efi::current().remove_handle(handle);
}

fake_efi_apple_properties::fake_efi_apple_properties(fake_efi &fw, std::vector<u8> b, u64 version)
    : blob(std::move(b)) {
  // The slot is taken before the interface is installed, so a caller that finds the protocol also
  // finds its fake.
  claim(properties_now, this);
  void *p = fw.firmware_alloc(sizeof(apple_properties_protocol_64_t), 16);
  fake_efi_put_member(fw, p, offsetof(apple_properties_protocol_64_t, version),
                      offsetof(apple_properties_protocol_32_t, version), version);
  fake_efi_put_member(fw, p, offsetof(apple_properties_protocol_64_t, get_all),
                      offsetof(apple_properties_protocol_32_t, get_all), fw.entry<&properties_get_all>());
  interface = reinterpret_cast<uintptr_t>(p);
  handle = fw.new_handle();
  fw.install_protocol(handle, APPLE_PROPERTIES_PROTOCOL_GUID, interface);
}

fake_efi_apple_properties::~fake_efi_apple_properties() {
  properties_now = nullptr;
  fake_efi::current().remove_handle(handle);
}

// The version is a 64-bit field in both layouts.
fake_efi_apple_set_os::fake_efi_apple_set_os(fake_efi &fw, u64 version) {
  claim(set_os_now, this);
  auto *p = static_cast<u8 *>(fw.firmware_alloc(sizeof(apple_set_os_protocol_64_t), 16));
  // The version sits at the very start of the block, so no per-layout offset is needed.
  std::memcpy(p, &version, sizeof version);
  fake_efi_put_member(fw, p, offsetof(apple_set_os_protocol_64_t, set_os_version),
                      offsetof(apple_set_os_protocol_32_t, set_os_version), fw.entry<&set_os_version>());
  fake_efi_put_member(fw, p, offsetof(apple_set_os_protocol_64_t, set_os_vendor),
                      offsetof(apple_set_os_protocol_32_t, set_os_vendor), fw.entry<&set_os_vendor>());
  interface = reinterpret_cast<uintptr_t>(p);
  handle = fw.new_handle();
  fw.install_protocol(handle, APPLE_SET_OS_PROTOCOL_GUID, interface);
}

fake_efi_apple_set_os::~fake_efi_apple_set_os() {
  set_os_now = nullptr;
  fake_efi::current().remove_handle(handle);
}

}  // namespace orvex::test
