// PCI devices through the firmware's PCI I/O protocol: their option ROMs
// copied for the kernel proper, and bus mastering stopped before the
// kernel proper takes the memory over.
#include "boot/lib/string.h"
#include "drivers/firmware/efi/stub/efi_call.h"
#include "drivers/firmware/efi/stub/handle_list.h"
#include "drivers/firmware/efi/stub/optional_steps.h"
#include "drivers/firmware/efi/stub/printk.h"
#include "drivers/firmware/efi/stub/setup_data_list.h"
#include "orvex/efi/pci_io.h"
#include "orvex/pci_config.h"

namespace orvex {

namespace {

// Besides refusing absurd sizes, this bound keeps the allocation sum from overflowing and lets the
// node's length fit in 32 bits.
constexpr u64 pci_rom_max = 16ull << 20;

// One element of 16-bit width, so exactly two bytes land in *value.
efi_status_t config_read(void *pci, u32 offset, u16 *value) {
  return efi_call_proto(efi_pci_io_protocol, pci, pci_read, EfiPciIoWidthUint16, offset, 1, value);
}

efi_status_t config_write(void *pci, u32 offset, u16 *value) {
  return efi_call_proto(efi_pci_io_protocol, pci, pci_write, EfiPciIoWidthUint16, offset, 1, value);
}

// GetLocation writes UINTN values: 4 bytes on 32-bit firmware, whose high
// halves stay 0.
efi_status_t location(void *pci, u64 *segment, u64 *bus, u64 *device, u64 *function) {
  efi_uintn_t s = 0, b = 0, d = 0, f = 0;
  // The caller's values are written even when this fails, so callers must go by the status.
  const efi_status_t status = efi_call_proto(efi_pci_io_protocol, pci, get_location, &s, &b, &d, &f);
  *segment = s;
  *bus = b;
  *device = d;
  *function = f;
  return status;
}

// The node for one device, or NULL when it has no whole ROM to give.
pci_setup_rom *copy_rom(void *pci) {
  const u64 size = efi_table_attr(efi_pci_io_protocol, pci, rom_size);
  const u64 image = efi_table_attr(efi_pci_io_protocol, pci, rom_image);
  if (size == 0 || size > pci_rom_max || image == 0)
    return nullptr;
  void *block = nullptr;
  if (efi_bs_call(allocate_pool, EfiLoaderData, size + sizeof(pci_setup_rom), &block) != EFI_SUCCESS) {
    efi_printk(EFI_ERR "ERROR: Failed to allocate memory for 'rom'\n");
    return nullptr;
  }
  auto *rom = static_cast<pci_setup_rom *>(block);
  // Pool memory is not cleared by the firmware. Only the fixed part needs zeroing, since the ROM
  // bytes are copied over the rest at the end.
  memset(rom, 0, sizeof *rom);
  rom->type = SETUP_PCI;
  // len counts what follows the generic setup_data header, so it covers the remaining fields of
  // pci_setup_rom as well as the image, whereas pcilen is the image alone.
  rom->len = static_cast<u32>(size + sizeof *rom - sizeof(setup_data));
  rom->pcilen = size;
  efi_status_t status = config_read(pci, pci::reg_vendor_id, &rom->vendor);
  if (status != EFI_SUCCESS) {
    efi_printk(EFI_ERR "ERROR: Failed to read rom->vendor\n");
  } else {
    status = config_read(pci, pci::reg_device_id, &rom->devid);
    if (status != EFI_SUCCESS)
      efi_printk(EFI_ERR "ERROR: Failed to read rom->devid\n");
    else
      status = location(pci, &rom->segment, &rom->bus, &rom->device, &rom->function);
  }
  // One exit for all three queries: a node without its full identity is released and does not
  // reach the list.
  if (status != EFI_SUCCESS) {
    efi_bs_call(free_pool, block);
    return nullptr;
  }
  memcpy(rom->romdata, efi_pointer(image), size);
  return rom;
}

}  // namespace

void efi_setup_pci_roms(boot_params *bp) {
  u64 size = 0;
  // A probe with no room for handles answers "buffer too small" when there are some; any other
  // answer leaves nothing to copy.
  if (efi_probe_handles(EFI_PCI_IO_PROTOCOL_GUID, &size) != EFI_BUFFER_TOO_SMALL)
    return;
  void *handles = nullptr;
  if (efi_bs_call(allocate_pool, EfiLoaderData, size, &handles) != EFI_SUCCESS) {
    efi_printk(EFI_ERR "ERROR: Failed to allocate memory for 'pci_handle'\n");
    return;
  }
  if (efi_fill_handles(EFI_PCI_IO_PROTOCOL_GUID, size, handles) == EFI_SUCCESS) {
    for (u64 i = 0; i < efi_handle_count(size); i++) {
      void *pci = efi_handle_interface(efi_handle_at(handles, i), EFI_PCI_IO_PROTOCOL_GUID);
      // A device that yields no node is passed over and the loop goes on. Once appended, the node
      // belongs to bp's list and must stay allocated.
      pci_setup_rom *rom = pci != nullptr ? copy_rom(pci) : nullptr;
      // A loader's list that never ends cannot take the node; it stays unused.
      if (rom != nullptr && !efi_setup_data_append(bp, reinterpret_cast<setup_data *>(rom)))
        efi_bs_call(free_pool, rom);
    }
  }
  // Reached also when filling the list failed, so the handle buffer is released either way.
  efi_bs_call(free_pool, handles);
}

// Works in two passes over one handle list: drivers are disconnected first, while the bridges
// still forward their devices' traffic, and then bus mastering is switched off at the bridges. A
// failure on one device does not stop the passes.
void efi_disable_early_pci_dma() {
  u64 size = 0;
  const efi_status_t probe = efi_probe_handles(EFI_PCI_IO_PROTOCOL_GUID, &size);
  // Having no PCI handles at all is no error, so this returns without a message.
  if (probe == EFI_SUCCESS || probe == EFI_NOT_FOUND)
    return;
  if (probe != EFI_BUFFER_TOO_SMALL) {
    efi_printk(EFI_ERR "ERROR: Failed to locate PCI I/O handles\n");
    return;
  }
  void *handles = nullptr;
  if (efi_bs_call(allocate_pool, EfiLoaderData, size, &handles) != EFI_SUCCESS) {
    efi_printk(EFI_ERR "ERROR: Failed to allocate memory for 'pci_handle'\n");
    return;
  }
  if (efi_fill_handles(EFI_PCI_IO_PROTOCOL_GUID, size, handles) != EFI_SUCCESS) {
    efi_printk(EFI_ERR "ERROR: Failed to locate PCI I/O handles\n");
    efi_bs_call(free_pool, handles);
    return;
  }
  const u64 count = efi_handle_count(size);
  // Drivers of devices off the root bus stop, the display's excepted.
  for (u64 i = 0; i < count; i++) {
    const efi_handle_t handle = efi_handle_at(handles, i);
    void *pci = efi_handle_interface(handle, EFI_PCI_IO_PROTOCOL_GUID);
    u64 segment, bus, device, function;
    u16 class_word = 0;
    // The order of the tests matters: bus is uninitialized until location has run, and class_word
    // means something only after a successful read. Devices on bus 0 keep their drivers, as do VGA
    // displays on any bus.
    if (pci == nullptr || location(pci, &segment, &bus, &device, &function) != EFI_SUCCESS || bus == 0 ||
        config_read(pci, pci::reg_class_word, &class_word) != EFI_SUCCESS || class_word == pci::class_display_vga)
      continue;
    efi_bs_call(disconnect_controller, handle, nullptr, nullptr);
  }
  // Bridges stop forwarding what devices behind them still try.
  for (u64 i = 0; i < count; i++) {
    // Looked up afresh, because disconnecting a driver in the first pass may have removed
    // interfaces; a null one is skipped.
    void *pci = efi_handle_interface(efi_handle_at(handles, i), EFI_PCI_IO_PROTOCOL_GUID);
    u16 class_word = 0, command = 0;
    // The command register is read only for PCI bridges, and a bridge whose bus mastering is
    // already off is not written.
    if (pci == nullptr || config_read(pci, pci::reg_class_word, &class_word) != EFI_SUCCESS ||
        class_word != pci::class_bridge_pci || config_read(pci, pci::reg_command, &command) != EFI_SUCCESS ||
        (command & pci::command_bus_master) == 0)
      continue;
    // Clears the one bit and writes the others back as read: 0x0007 becomes 0x0003, so I/O and
    // memory decoding stay on.
    command &= static_cast<u16>(~pci::command_bus_master);
    if (config_write(pci, pci::reg_command, &command) != EFI_SUCCESS)
      efi_printk(EFI_ERR "ERROR: Failed to disable PCI busmastering\n");
  }
  efi_bs_call(free_pool, handles);
}

}  // namespace orvex
