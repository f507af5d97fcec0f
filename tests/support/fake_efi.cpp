/*
 * Plays UEFI firmware inside a host process, with tables, handles, memory map, console, variables
 * and a simulated clock. Code under test enters through function pointers in the 64-bit tables, or
 * through efi_call_32bit_firmware() and a token in the 32-bit ones. The wrappers find the single
 * live object through current_fake, and all but Exit pass through serve(), which counts, injects
 * faults, runs hooks and logs before the member function does the work. run() must surround code
 * that may leave without returning, because Exit and leave() jump back to it. Constructing the
 * object publishes the firmware globals and destroying it withdraws them.
 */
#include "tests/support/fake_efi.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "drivers/firmware/efi/stub/efi_call.h"
#include "orvex/efi/device_path.h"
#include "orvex/round.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the sanitizer with a macro and Clang through __has_feature. The latter is tested
// in a nested #if because a preprocessor without it could not parse the call.
#define ORVEX_FAKE_EFI_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVEX_FAKE_EFI_ASAN 1
#endif
#endif
#if defined(ORVEX_FAKE_EFI_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#else
// Without the sanitizer the poison calls reduce to evaluating their arguments, so the call sites
// need no conditionals.
#define ASAN_POISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#endif

// fn(arg) on another stack (rdi = arg, rsi = fn, rdx = 16-byte aligned top).
asm(R"(
  .text
  .globl orvex_fake_efi_call_on_stack
  .type orvex_fake_efi_call_on_stack, @function
orvex_fake_efi_call_on_stack:
  push %rbp
  mov %rsp, %rbp
  mov %rdx, %rsp
  call *%rsi
  mov %rbp, %rsp
  pop %rbp
  ret
  .size orvex_fake_efi_call_on_stack, .-orvex_fake_efi_call_on_stack
)");
// The old stack pointer is kept in rbp, which the callee must preserve, so it is still there when
// fn returns. top has to be 16-byte aligned because the call instruction then pushes 8 bytes,
// giving the alignment a function expects on entry.
extern "C" void orvex_fake_efi_call_on_stack(void *arg, void (*fn)(void *), void *top);

namespace orvex {

// The 32-bit thunk, served by the fake.
extern "C" u64 efi_call_32bit_firmware(u32 function, u32 slot1, u32 slot2, u32 slot3, u32 slot4,
                                       u32 slot5, u32 slot6, u32 slot7, u32 slot8) {
  const u32 slots[efi_max_slots_32] = {slot1, slot2, slot3, slot4, slot5, slot6, slot7, slot8};
  return test::fake_efi::current().call32(function, slots);
}

namespace test {
namespace {

// Where the low range goes, first choice first: above the first GiB, where a
// randomised program break may lie, and below 2 GiB, where the address
// sanitizer's shadow begins.
constexpr u64 low_range_addresses[] = {0x6000'0000, 0x5000'0000, 0x7000'0000};
// The firmware area is split, from low to high, into tables, the low stack, load options and one
// guard page. With 4 KiB pages that leaves 2048 - 256 - 64 - 4 = 1724 KiB for tables.
constexpr u64 firmware_area_size = 2ull << 20;
constexpr u64 low_stack_size = 256ull << 10;
constexpr u64 options_area_size = 64ull << 10;
constexpr u64 table_area_size =
    firmware_area_size - low_stack_size - options_area_size - EFI_PAGE_SIZE;
// Tokens take the place of function addresses in the 32-bit tables, where a host function pointer
// need not fit.
constexpr u32 token_base = 0xf00d'0000;
constexpr u32 token_stride = 8;
constexpr u32 memory_type_count = 16;
constexpr u32 oem_memory_type_first = 0x7000'0000;
// Fills the bytes of a memory-map entry beyond the known descriptor, so that code stepping by the
// wrong size reads nonsense instead of zeros.
constexpr u8 descriptor_padding = 0xa5;
// New pool memory is filled with this value, so code that relies on zeroed pool does not pass by
// luck.
constexpr u8 pool_garbage = 0xaf;
constexpr u64 max_address_32 = 0xffff'ffff;

// The services are plain functions without an object argument and reach the fake through this
// pointer. The constructor sets it and the destructor clears it.
fake_efi *current_fake = nullptr;

// Aborts the process for wrong use of the harness and for failed setup. Failures that firmware
// would report come back as status codes instead.
[[noreturn]] void misuse(const char *what) {
  std::fprintf(stderr, "fake_efi: %s\n", what);
  std::abort();
}

// The length is passed explicitly because a GUID may contain zero bytes, which would otherwise end
// the string early.
std::string guid_key(const efi_guid_t &guid) {
  return std::string(reinterpret_cast<const char *>(&guid), sizeof(guid));
}

bool guid_equal(const efi_guid_t &a, const efi_guid_t &b) {
  return std::memcmp(&a, &b, sizeof(a)) == 0;
}

// The x64 services: each forwards to the fake through serve().
efi_status_t EFIAPI bs_allocate_pages(efi_allocate_type type, efi_memory_type memory_type,
                                      efi_uintn_t pages, efi_physical_addr_t *memory) {
  fake_efi &f = fake_efi::current();
  return f.serve("AllocatePages", {type, memory_type, pages, memory ? *memory : 0}, [&] {
    // Works on a local copy, so the caller's *memory is written only on success. A null pointer is
    // passed on as null so that allocate_pages() can reject it.
    u64 address = memory ? *memory : 0;
    const efi_status_t status =
        f.allocate_pages(type, memory_type, pages, memory ? &address : nullptr);
    if (status == EFI_SUCCESS)
      *memory = address;
    return status;
  });
}

efi_status_t EFIAPI bs_free_pages(efi_physical_addr_t memory, efi_uintn_t pages) {
  fake_efi &f = fake_efi::current();
  return f.serve("FreePages", {memory, pages}, [&] { return f.free_pages(memory, pages); });
}

efi_status_t EFIAPI bs_get_memory_map(efi_uintn_t *map_size, efi_memory_desc_t *map,
                                      efi_uintn_t *map_key, efi_uintn_t *desc_size, u32 *desc_ver) {
  fake_efi &f = fake_efi::current();
  // The arguments are evaluated before the service runs, so the log holds the size the caller
  // passed in, not the one written back. Null pointers are logged as 0 and judged by the member
  // function.
  return f.serve("GetMemoryMap", {map_size ? *map_size : 0, reinterpret_cast<uintptr_t>(map)},
                 [&] { return f.get_memory_map(map_size, map, map_key, desc_size, desc_ver); });
}

efi_status_t EFIAPI bs_allocate_pool(efi_memory_type pool_type, efi_uintn_t size, void **buffer) {
  fake_efi &f = fake_efi::current();
  return f.serve("AllocatePool", {pool_type, size},
                 [&] { return f.allocate_pool(pool_type, size, buffer); });
}

efi_status_t EFIAPI bs_free_pool(void *buffer) {
  fake_efi &f = fake_efi::current();
  return f.serve("FreePool", {reinterpret_cast<uintptr_t>(buffer)},
                 [&] { return f.free_pool(buffer); });
}

// The notify level, function and context are ignored: the fake runs no callbacks, and events
// matter only to WaitForEvent.
efi_status_t EFIAPI bs_create_event(u32 type, efi_uintn_t, void *, void *, efi_event_t *event) {
  fake_efi &f = fake_efi::current();
  return f.serve("CreateEvent", {type}, [&] { return f.create_event(type, event); });
}

efi_status_t EFIAPI bs_set_timer(efi_event_t event, efi_timer_delay type, efi_u64_t trigger) {
  fake_efi &f = fake_efi::current();
  return f.serve("SetTimer", {reinterpret_cast<uintptr_t>(event), type, trigger},
                 [&] { return f.set_timer(reinterpret_cast<uintptr_t>(event), type, trigger); });
}

efi_status_t EFIAPI bs_wait_for_event(efi_uintn_t count, void *events, efi_uintn_t *index) {
  fake_efi &f = fake_efi::current();
  return f.serve("WaitForEvent", {count}, [&] { return f.wait_for_event(count, events, index); });
}

efi_status_t EFIAPI bs_close_event(efi_event_t event) {
  fake_efi &f = fake_efi::current();
  return f.serve("CloseEvent", {reinterpret_cast<uintptr_t>(event)},
                 [&] { return f.close_event(reinterpret_cast<uintptr_t>(event)); });
}

efi_status_t EFIAPI bs_handle_protocol(efi_handle_t handle, const efi_guid_t *protocol,
                                       void **interface) {
  fake_efi &f = fake_efi::current();
  return f.serve("HandleProtocol", {reinterpret_cast<uintptr_t>(handle)}, [&] {
    return f.handle_protocol(reinterpret_cast<uintptr_t>(handle), protocol, interface);
  });
}

efi_status_t EFIAPI bs_locate_handle(efi_locate_search_type search_type, const efi_guid_t *protocol,
                                     void *, efi_uintn_t *buffer_size, void *buffer) {
  // The registration key is ignored, and locate_handle() refuses the search type that would need
  // it.
  fake_efi &f = fake_efi::current();
  return f.serve("LocateHandle", {search_type, buffer_size ? *buffer_size : 0},
                 [&] { return f.locate_handle(search_type, protocol, buffer_size, buffer); });
}

efi_status_t EFIAPI bs_locate_device_path(const efi_guid_t *protocol, void **device_path,
                                          efi_handle_t *device) {
  fake_efi &f = fake_efi::current();
  return f.serve("LocateDevicePath", {},
                 [&] { return f.locate_device_path(protocol, device_path, device); });
}

efi_status_t EFIAPI bs_disconnect_controller(efi_handle_t controller, efi_handle_t driver,
                                             efi_handle_t child) {
  fake_efi &f = fake_efi::current();
  // The driver and child handles appear in the log but have no influence on the result.
  return f.serve("DisconnectController",
                 {reinterpret_cast<uintptr_t>(controller), reinterpret_cast<uintptr_t>(driver),
                  reinterpret_cast<uintptr_t>(child)},
                 [&] { return f.disconnect_controller(reinterpret_cast<uintptr_t>(controller)); });
}

efi_status_t EFIAPI bs_install_configuration_table(const efi_guid_t *guid, void *table) {
  fake_efi &f = fake_efi::current();
  return f.serve("InstallConfigurationTable", {reinterpret_cast<uintptr_t>(table)},
                 [&] { return f.install_configuration_table(guid, table); });
}

// Bypasses serve() because exit() does not return and writes its own log entry. Faults and hooks
// registered for "Exit" therefore have no effect.
efi_status_t EFIAPI bs_exit(efi_handle_t, efi_status_t exit_status, efi_uintn_t, efi_char16_t *) {
  fake_efi::current().exit(exit_status);
}

efi_status_t EFIAPI bs_exit_boot_services(efi_handle_t image_handle, efi_uintn_t map_key) {
  fake_efi &f = fake_efi::current();
  return f.serve("ExitBootServices", {reinterpret_cast<uintptr_t>(image_handle), map_key}, [&] {
    return f.exit_boot_services(reinterpret_cast<uintptr_t>(image_handle), map_key);
  });
}

efi_status_t EFIAPI bs_stall(efi_uintn_t microseconds) {
  fake_efi &f = fake_efi::current();
  return f.serve("Stall", {microseconds}, [&] { return f.stall(microseconds); });
}

efi_status_t EFIAPI bs_locate_protocol(const efi_guid_t *protocol, void *, void **interface) {
  // The registration argument is ignored, so the search goes by GUID alone.
  fake_efi &f = fake_efi::current();
  return f.serve("LocateProtocol", {}, [&] { return f.locate_protocol(protocol, interface); });
}

efi_status_t EFIAPI rt_get_variable(const efi_char16_t *name, const efi_guid_t *vendor,
                                    u32 *attributes, efi_uintn_t *data_size, void *data) {
  fake_efi &f = fake_efi::current();
  return f.serve("GetVariable", {data_size ? *data_size : 0},
                 [&] { return f.get_variable_service(name, vendor, attributes, data_size, data); });
}

efi_status_t EFIAPI rt_set_variable(const efi_char16_t *name, const efi_guid_t *vendor,
                                    u32 attributes, efi_uintn_t data_size, const void *data) {
  fake_efi &f = fake_efi::current();
  return f.serve("SetVariable", {attributes, data_size},
                 [&] { return f.set_variable_service(name, vendor, attributes, data_size, data); });
}

efi_status_t EFIAPI con_out_output_string(void *, const efi_char16_t *string) {
  fake_efi &f = fake_efi::current();
  return f.serve("OutputString", {}, [&] { return f.output_string(string); });
}

efi_status_t EFIAPI con_in_read_keystroke(void *, efi_input_key_t *key) {
  fake_efi &f = fake_efi::current();
  return f.serve("ReadKeyStroke", {}, [&] { return f.read_key_stroke(key); });
}

// Copies up to the terminating 0. A null pointer gives an empty string.
std::u16string u16_of(const efi_char16_t *s) {
  std::u16string out;
  while (s != nullptr && *s != 0)
    out.push_back(static_cast<char16_t>(*s++));
  return out;
}

}  // namespace

// Stops the test instead of letting a truncated address reach 32-bit firmware structures.
void fake_efi_check_fits_32(u64 value, const char *what) {
  if (value > max_address_32) {
    std::fprintf(stderr, "fake_efi: %s (0x%llx) does not fit in 32 bits\n", what,
                 static_cast<unsigned long long>(value));
    std::abort();
  }
}

// The table is shared by all fakes in the process and entries are not removed, so a token keeps
// its meaning from one fake to the next.
std::vector<fake_efi::adapter_fn> &fake_efi::adapters() {
  static std::vector<adapter_fn> table;
  return table;
}

// Registers an adapter on first use and returns the same token for it afterwards. The third
// adapter registered, at index 2, gets 0xf00d0000 + 8 * 2 = 0xf00d0010.
u32 fake_efi::token_for(adapter_fn adapter) {
  auto &table = adapters();
  auto it = std::find(table.begin(), table.end(), adapter);
  if (it == table.end())
    it = table.insert(table.end(), adapter);
  return token_base + token_stride * static_cast<u32>(it - table.begin());
}

// Turns a token back into its adapter: 0xf00d0010 gives index 0x10 / 8 = 2. Anything token_for()
// did not hand out aborts, as does a 32-bit call while the fake plays 64-bit firmware.
u64 fake_efi::call32(u32 token, const u32 *slots) {
  if (is_64bit())
    misuse("efi_call_32bit_firmware called on 64-bit firmware");
  // For a token below the base the subtraction wraps, but the next test rejects that case before
  // the index is used.
  const u32 index = (token - token_base) / token_stride;
  if (token < token_base || (token - token_base) % token_stride != 0 || index >= adapters().size())
    misuse("32-bit call to an address that is no service");
  return adapters()[index](slots);
}

fake_efi &fake_efi::current() {
  if (current_fake == nullptr)
    misuse("no fake_efi alive");
  return *current_fake;
}

// Maps the memory, divides it up, describes it as regions, builds the tables and finally publishes
// them through the globals. The order matters: build_tables() allocates from the table area, so
// the area bounds must be set first.
fake_efi::fake_efi(fake_efi_config config) : config_(config) {
  if (current_fake != nullptr)
    misuse("only one fake_efi at a time");
  const u64 low_total = firmware_area_size + config_.low_size;
  void *low = MAP_FAILED;
  for (u64 address : low_range_addresses) {
    // MAP_FIXED_NOREPLACE makes the call fail when something already occupies the range, where
    // plain MAP_FIXED would replace the existing mapping.
    low = mmap(reinterpret_cast<void *>(address), low_total, PROT_READ | PROT_WRITE,
               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (low != MAP_FAILED && reinterpret_cast<uintptr_t>(low) == address)
      break;
    if (low != MAP_FAILED)
      munmap(low, low_total);  // an old kernel took the address as a hint
    low = MAP_FAILED;
  }
  if (low == MAP_FAILED)
    misuse("cannot map the low range below 2 GiB");
  low_ = static_cast<u8 *>(low);
  low_base_ = reinterpret_cast<uintptr_t>(low);
  if (is_64bit() && config_.high_size != 0) {
    // 32-bit firmware gets no high range. For 64-bit firmware it must lie above 4 GiB, so that
    // code which cuts pointers to 32 bits meets addresses where that shows.
    void *high = mmap(nullptr, config_.high_size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (high == MAP_FAILED || reinterpret_cast<uintptr_t>(high) <= max_address_32)
      misuse("cannot map the high range above 4 GiB");
    high_ = static_cast<u8 *>(high);
    high_base_ = reinterpret_cast<uintptr_t>(high);
  }
  current_fake = this;

  fw_next_ = low_base_;
  fw_end_ = low_base_ + table_area_size;
  stack_bottom_ = fw_end_;
  stack_top_ = stack_bottom_ + low_stack_size;
  options_area_ = stack_top_;
  // The guard page is the last page of the firmware area, straight after the load options. Without
  // access rights, a read past options placed against it faults at once.
  guard_page_ = options_area_ + options_area_size;
  if (mprotect(reinterpret_cast<void *>(guard_page_), EFI_PAGE_SIZE, PROT_NONE) != 0)
    misuse("cannot protect the guard page");

  // The whole firmware area, stack and guard page included, is one boot-services region. The
  // allocator takes only conventional memory, so it cannot hand out any part of it.
  regions_.push_back(
      {EfiBootServicesData, low_base_, firmware_area_size / EFI_PAGE_SIZE, EFI_MEMORY_WB});
  regions_.push_back({EfiConventionalMemory, low_base_ + firmware_area_size,
                      config_.low_size / EFI_PAGE_SIZE, EFI_MEMORY_WB});
  // The high range is appended last, which keeps the region list sorted by address.
  if (high_ != nullptr)
    regions_.push_back(
        {EfiConventionalMemory, high_base_, config_.high_size / EFI_PAGE_SIZE, EFI_MEMORY_WB});
  build_tables();
  // These globals belong to the code under test and select its calling path and its system table.
  // They are set only after the tables are complete.
  efi_firmware_is_64bit = is_64bit() ? 1 : 0;
  efi_system_table = system_table_;
}

// Puts the globals back to 64-bit with no system table, so a later test cannot reach unmapped
// tables. current_fake is cleared last, which allows the next fake to be built.
fake_efi::~fake_efi() {
  efi_firmware_is_64bit = 1;
  efi_system_table = 0;
  // Pool tails are poisoned: the next mapping at these addresses starts clean.
  ASAN_UNPOISON_MEMORY_REGION(low_, firmware_area_size + config_.low_size);
  if (high_ != nullptr)
    ASAN_UNPOISON_MEMORY_REGION(high_, config_.high_size);
  munmap(low_, firmware_area_size + config_.low_size);
  if (high_ != nullptr)
    munmap(high_, config_.high_size);
  current_fake = nullptr;
}

// Hands out zeroed memory from the table area by moving a pointer forward. Nothing is given back,
// so each address stays unique for the life of the fake. Running out aborts.
void *fake_efi::firmware_alloc(u64 size, u64 align) {
  fw_next_ = round_up(fw_next_, align);
  if (fw_next_ + size > fw_end_)
    misuse("firmware area exhausted");
  void *p = reinterpret_cast<void *>(fw_next_);
  std::memset(p, 0, size);
  fw_next_ += size;
  return p;
}

// Builds the same set of tables in either the 64-bit or the 32-bit layout. Members not assigned
// here stay zero because firmware_alloc() clears its memory, so a service the fake lacks appears
// as a null entry.
void fake_efi::build_tables() {
  static const char16_t vendor[] = u"Orvex test firmware";
  auto *fw_vendor = static_cast<char16_t *>(firmware_alloc(sizeof(vendor)));
  std::memcpy(fw_vendor, vendor, sizeof(vendor));

  // Handles and events are addresses of small blocks of their own, which makes them distinct,
  // nonzero and small enough for 32-bit fields.
  image_handle_ = reinterpret_cast<uintptr_t>(firmware_alloc(16));
  key_event_ = reinterpret_cast<uintptr_t>(firmware_alloc(16));
  // The key event exists from the start, has no deadline and is the one marked as signalled by
  // queued keys.
  events_[key_event_] = {EFI_EVT_NOTIFY_WAIT, 0, true};

  if (is_64bit()) {
    auto *st = static_cast<efi_system_table_64_t *>(firmware_alloc(sizeof(efi_system_table_64_t)));
    auto *bs =
        static_cast<efi_boot_services_64_t *>(firmware_alloc(sizeof(efi_boot_services_64_t)));
    auto *rt =
        static_cast<efi_runtime_services_64_t *>(firmware_alloc(sizeof(efi_runtime_services_64_t)));
    auto *out = static_cast<efi_simple_text_output_protocol_64_t *>(
        firmware_alloc(sizeof(efi_simple_text_output_protocol_64_t)));
    auto *in = static_cast<efi_simple_text_input_protocol_64_t *>(
        firmware_alloc(sizeof(efi_simple_text_input_protocol_64_t)));
    auto *li = static_cast<efi_loaded_image_protocol_64_t *>(
        firmware_alloc(sizeof(efi_loaded_image_protocol_64_t)));
    bs->hdr.signature = EFI_BOOT_SERVICES_SIGNATURE;
    bs->allocate_pages = bs_allocate_pages;
    bs->free_pages = bs_free_pages;
    bs->get_memory_map = bs_get_memory_map;
    bs->allocate_pool = bs_allocate_pool;
    bs->free_pool = bs_free_pool;
    bs->create_event = bs_create_event;
    bs->set_timer = bs_set_timer;
    bs->wait_for_event = bs_wait_for_event;
    bs->close_event = bs_close_event;
    bs->handle_protocol = bs_handle_protocol;
    bs->locate_handle = bs_locate_handle;
    bs->locate_device_path = bs_locate_device_path;
    bs->disconnect_controller = bs_disconnect_controller;
    bs->install_configuration_table = bs_install_configuration_table;
    bs->exit = bs_exit;
    bs->exit_boot_services = bs_exit_boot_services;
    bs->stall = bs_stall;
    bs->locate_protocol = bs_locate_protocol;
    rt->get_variable = rt_get_variable;
    rt->set_variable = rt_set_variable;
    out->output_string = con_out_output_string;
    in->read_keystroke = con_in_read_keystroke;
    in->wait_for_key = key_event_;
    li->system_table = reinterpret_cast<uintptr_t>(st);
    st->hdr.signature = EFI_SYSTEM_TABLE_SIGNATURE;
    st->hdr.headersize = sizeof(*st);
    st->fw_vendor = reinterpret_cast<uintptr_t>(fw_vendor);
    st->con_in = reinterpret_cast<uintptr_t>(in);
    st->con_out = reinterpret_cast<uintptr_t>(out);
    st->runtime = reinterpret_cast<uintptr_t>(rt);
    st->boottime = reinterpret_cast<uintptr_t>(bs);
    system_table_ = reinterpret_cast<uintptr_t>(st);
    boot_services_ = reinterpret_cast<uintptr_t>(bs);
    runtime_services_ = reinterpret_cast<uintptr_t>(rt);
    con_out_ = reinterpret_cast<uintptr_t>(out);
    con_in_ = reinterpret_cast<uintptr_t>(in);
    loaded_image_ = reinterpret_cast<uintptr_t>(li);
  } else {
    auto *st = static_cast<efi_system_table_32_t *>(firmware_alloc(sizeof(efi_system_table_32_t)));
    auto *bs =
        static_cast<efi_boot_services_32_t *>(firmware_alloc(sizeof(efi_boot_services_32_t)));
    auto *rt =
        static_cast<efi_runtime_services_32_t *>(firmware_alloc(sizeof(efi_runtime_services_32_t)));
    auto *out = static_cast<efi_simple_text_output_protocol_32_t *>(
        firmware_alloc(sizeof(efi_simple_text_output_protocol_32_t)));
    auto *in = static_cast<efi_simple_text_input_protocol_32_t *>(
        firmware_alloc(sizeof(efi_simple_text_input_protocol_32_t)));
    auto *li = static_cast<efi_loaded_image_protocol_32_t *>(
        firmware_alloc(sizeof(efi_loaded_image_protocol_32_t)));
    bs->hdr.signature = EFI_BOOT_SERVICES_SIGNATURE;
    // A 32-bit slot cannot hold a host function pointer. Calls through these slots arrive at
    // call32(), which accepts only values issued by token_for().
    bs->allocate_pages = entry<bs_allocate_pages>();
    bs->free_pages = entry<bs_free_pages>();
    bs->get_memory_map = entry<bs_get_memory_map>();
    bs->allocate_pool = entry<bs_allocate_pool>();
    bs->free_pool = entry<bs_free_pool>();
    bs->create_event = entry<bs_create_event>();
    bs->set_timer = entry<bs_set_timer>();
    bs->wait_for_event = entry<bs_wait_for_event>();
    bs->close_event = entry<bs_close_event>();
    bs->handle_protocol = entry<bs_handle_protocol>();
    bs->locate_handle = entry<bs_locate_handle>();
    bs->locate_device_path = entry<bs_locate_device_path>();
    bs->disconnect_controller = entry<bs_disconnect_controller>();
    bs->install_configuration_table = entry<bs_install_configuration_table>();
    bs->exit = entry<bs_exit>();
    bs->exit_boot_services = entry<bs_exit_boot_services>();
    bs->stall = entry<bs_stall>();
    bs->locate_protocol = entry<bs_locate_protocol>();
    rt->get_variable = entry<rt_get_variable>();
    rt->set_variable = entry<rt_set_variable>();
    out->output_string = entry<con_out_output_string>();
    in->read_keystroke = entry<con_in_read_keystroke>();
    // The narrowing casts here lose nothing, since all these objects come from the firmware area
    // below 2 GiB.
    in->wait_for_key = static_cast<u32>(key_event_);
    li->system_table = static_cast<u32>(reinterpret_cast<uintptr_t>(st));
    st->hdr.signature = EFI_SYSTEM_TABLE_SIGNATURE;
    st->hdr.headersize = sizeof(*st);
    st->fw_vendor = static_cast<u32>(reinterpret_cast<uintptr_t>(fw_vendor));
    st->con_in = static_cast<u32>(reinterpret_cast<uintptr_t>(in));
    st->con_out = static_cast<u32>(reinterpret_cast<uintptr_t>(out));
    st->runtime = static_cast<u32>(reinterpret_cast<uintptr_t>(rt));
    st->boottime = static_cast<u32>(reinterpret_cast<uintptr_t>(bs));
    system_table_ = reinterpret_cast<uintptr_t>(st);
    boot_services_ = reinterpret_cast<uintptr_t>(bs);
    runtime_services_ = reinterpret_cast<uintptr_t>(rt);
    con_out_ = reinterpret_cast<uintptr_t>(out);
    con_in_ = reinterpret_cast<uintptr_t>(in);
    loaded_image_ = reinterpret_cast<uintptr_t>(li);
  }
  // The image handle must exist as a protocol holder before code under test asks for its loaded
  // image.
  install_protocol(image_handle_, EFI_LOADED_IMAGE_PROTOCOL_GUID, loaded_image_);
}

// Running and leaving.

void fake_efi::run_on_low_stack(void *self) {
  // Entry point on the low stack. The trampoline passes a single pointer, so the function to run
  // is taken from body_.
  auto *f = static_cast<fake_efi *>(self);
#if defined(ORVEX_FAKE_EFI_ASAN)
  // Tells the sanitizer that the switch is complete and saves the bounds of the original stack,
  // needed for switching back here or in jump_to_landing().
  __sanitizer_finish_switch_fiber(nullptr, &f->asan_main_bottom_, &f->asan_main_size_);
#endif
  f->body_();
#if defined(ORVEX_FAKE_EFI_ASAN)
  // A null first argument tells the sanitizer that this stack's frames are finished and its fake
  // stack can be released.
  __sanitizer_start_switch_fiber(nullptr, f->asan_main_bottom_, f->asan_main_size_);
#endif
}

// Runs body and reports how it ended: by returning, by Exit or by leave(). In the last two cases
// control comes back through longjmp to the setjmp below.
fake_efi_outcome fake_efi::run(const std::function<void()> &body) {
  std::jmp_buf landing;
  // The previous landing point is kept so that runs can nest. It is restored on both paths before
  // returning.
  std::jmp_buf *const outer = landing_;
  landing_ = &landing;
  if (setjmp(landing) == 0) {
    if (is_64bit()) {
      body();
    } else {
      // 32-bit calls carry pointers in 32-bit slots, and these often point at local variables.
      // Running the body on a stack below 2 GiB makes those addresses fit.
      body_ = body;
      on_low_stack_ = true;
#if defined(ORVEX_FAKE_EFI_ASAN)
      __sanitizer_start_switch_fiber(&asan_fake_stack_, reinterpret_cast<void *>(stack_bottom_),
                                     low_stack_size);
#endif
      orvex_fake_efi_call_on_stack(this, run_on_low_stack, reinterpret_cast<void *>(stack_top_));
#if defined(ORVEX_FAKE_EFI_ASAN)
      __sanitizer_finish_switch_fiber(asan_fake_stack_, nullptr, nullptr);
#endif
      on_low_stack_ = false;
    }
    // A normal return resets the outcome, so that an earlier run's exit status is not reported
    // again.
    pending_ = {};
  } else {
    // Reached by longjmp. The code after the trampoline call was skipped, so the switch back to
    // the original stack has to be completed here.
    if (on_low_stack_) {
#if defined(ORVEX_FAKE_EFI_ASAN)
      __sanitizer_finish_switch_fiber(asan_fake_stack_, nullptr, nullptr);
      // The abandoned frames leave their poison behind.
      ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void *>(stack_bottom_), low_stack_size);
#endif
      on_low_stack_ = false;
    }
  }
  landing_ = outer;
  return pending_;
}

// The frames between here and run() are abandoned by longjmp. Cleanup that relies on their
// destructors does not happen, so code under test should hold no such objects when it exits.
[[noreturn]] void fake_efi::jump_to_landing() {
  if (landing_ == nullptr)
    misuse("a non-returning exit outside fake_efi::run()");
#if defined(ORVEX_FAKE_EFI_ASAN)
  // The switch must be announced before the jump, with the bounds saved on entry to the low stack,
  // or the sanitizer would take the original stack for a wild address.
  if (on_low_stack_)
    __sanitizer_start_switch_fiber(nullptr, asan_main_bottom_, asan_main_size_);
#endif
  std::longjmp(*landing_, 1);
}

// Ends the run from inside the body with a value for the test. pending_ is filled before the jump
// because run() returns it after landing.
void fake_efi::leave(u64 value) {
  pending_ = {fake_efi_end::left, 0, value};
  jump_to_landing();
}

void fake_efi::exit(efi_status_t status) {
  // 32-bit firmware sees only the low half: 0x180000003 becomes 0x80000003. The log keeps the full
  // value as the argument and the narrowed one as the status.
  const efi_status_t narrowed = is_64bit() ? status : static_cast<u32>(status);
  log_.push_back({"Exit", narrowed, {status}});
  counts_["Exit"]++;
  pending_ = {fake_efi_end::exited, narrowed, 0};
  jump_to_landing();
}

// The service gate: counting, faults, hooks and the log.

efi_status_t fake_efi::serve(const char *service, std::vector<u64> args,
                             const std::function<efi_status_t()> &body) {
  // The count rises before anything else, so calls refused after ExitBootServices and calls with
  // injected faults are numbered too.
  const int n = ++counts_[service];
  // Once boot services are gone only the two variable services still work. Any other call is
  // refused, logged and counted in calls_after_exit_, before hooks or faults are considered.
  if (exited_boot_services_ && std::strcmp(service, "GetVariable") != 0 &&
      std::strcmp(service, "SetVariable") != 0) {
    calls_after_exit_++;
    log_.push_back({service, EFI_UNSUPPORTED, std::move(args)});
    return EFI_UNSUPPORTED;
  }
  // Hooks run in a pass of their own, ahead of the service body, so a change they make to the
  // firmware state is visible to that same call.
  for (const fault &f : faults_) {
    if (f.is_hook && f.service == service && f.at_call == n)
      f.hook();
  }
  efi_status_t status = 0;
  bool injected = false;
  for (const fault &f : faults_) {
    if (!f.is_hook && f.service == service && f.at_call == n) {
      // An injected status replaces the body, so the call has no effect on the firmware state. If
      // several faults name the same call, the last one registered wins.
      status = f.status;
      injected = true;
    }
  }
  if (!injected)
    status = body();
  // Logged after the body has run, because the entry includes the resulting status.
  log_.push_back({service, status, std::move(args)});
  return status;
}

void fake_efi::fail_call(const std::string &service, int nth, efi_status_t status) {
  // nth counts from now, not from the start: after 3 calls, nth 1 selects call number 4.
  faults_.push_back({service, counts_[service] + nth, false, status, {}});
}

void fake_efi::hook_call(const std::string &service, int nth, std::function<void()> hook) {
  // Uses the same relative numbering as fail_call(). A hook and a fault may target the same call,
  // and then both apply.
  faults_.push_back({service, counts_[service] + nth, true, 0, std::move(hook)});
}

std::vector<fake_efi_logged_call> fake_efi::calls_of(const std::string &service) const {
  std::vector<fake_efi_logged_call> out;
  for (const fake_efi_logged_call &c : log_) {
    if (c.service == service)
      out.push_back(c);
  }
  return out;
}

// Counts log entries, so faulted and refused calls are included.
int fake_efi::calls(const std::string &service) const {
  return static_cast<int>(
      std::count_if(log_.begin(), log_.end(),
                    [&](const fake_efi_logged_call &c) { return c.service == service; }));
}

// Memory.

bool fake_efi::retype(u64 start, u64 pages, u32 from_type, u32 type, u64 attribute) {
  const u64 end = start + pages * EFI_PAGE_SIZE;
  for (size_t i = 0; i < regions_.size(); i++) {
    // A copy, because the erase below would invalidate a reference into the vector.
    const fake_efi_region r = regions_[i];
    const u64 r_end = r.start + r.pages * EFI_PAGE_SIZE;
    if (start < r.start || end > r_end)
      continue;
    if (r.type != from_type)
      return false;
    // Splits the region into up to three parts in address order. Retyping 2 pages at page 3 of a
    // 10-page region gives parts of 3, 2 and 5 pages.
    std::vector<fake_efi_region> parts;
    if (start > r.start)
      parts.push_back({r.type, r.start, (start - r.start) / EFI_PAGE_SIZE, r.attribute});
    parts.push_back({type, start, pages, attribute});
    if (end < r_end)
      parts.push_back({r.type, end, (r_end - end) / EFI_PAGE_SIZE, r.attribute});
    regions_.erase(regions_.begin() + static_cast<long>(i));
    regions_.insert(regions_.begin() + static_cast<long>(i), parts.begin(), parts.end());
    merge_regions();
    change_map();
    return true;
  }
  return false;
}

// Joins neighbouring free regions with equal attributes. Allocated regions stay separate even when
// they touch. This relies on the list being in address order, which retype() preserves.
void fake_efi::merge_regions() {
  for (size_t i = 0; i + 1 < regions_.size();) {
    fake_efi_region &a = regions_[i];
    const fake_efi_region &b = regions_[i + 1];
    if (a.type == EfiConventionalMemory && b.type == a.type && b.attribute == a.attribute &&
        a.start + a.pages * EFI_PAGE_SIZE == b.start) {
      // The index stays put after a join, so the grown region is compared with its next neighbour
      // as well.
      a.pages += b.pages;
      regions_.erase(regions_.begin() + static_cast<long>(i) + 1);
    } else {
      i++;
    }
  }
}

// Lets a test shape the memory map. The range must still be free and inside one region, and it is
// not recorded as an allocation.
void fake_efi::set_region(u64 start, u64 pages, u32 type, u64 attribute) {
  if (!retype(start, pages, EfiConventionalMemory, type, attribute))
    misuse("set_region outside conventional memory");
}

// The start of the highest free run of pages whose last byte is at or below
// ceiling, or all ones.
u64 fake_efi::find_free(u64 pages, u64 ceiling) const {
  // Pages wholly at or below the ceiling: their last byte may be the ceiling.
  const u64 limit_page =
      (ceiling >> EFI_PAGE_SHIFT) + ((ceiling & (EFI_PAGE_SIZE - 1)) == EFI_PAGE_SIZE - 1);
  // A ceiling of 0xffffffff gives limit page 0x100000, so the last page below 4 GiB is usable. A
  // ceiling of 0xfffff000 gives 0xfffff, since that page ends above it.
  u64 best = ~0ull;
  for (const fake_efi_region &r : regions_) {
    if (r.type != EfiConventionalMemory)
      continue;
    const u64 first = r.start >> EFI_PAGE_SHIFT;
    const u64 end = std::min(first + r.pages, limit_page);
    // When the ceiling lies below the region, end is smaller than first, and this test rejects
    // that case together with regions that are too short.
    if (end < first + pages || end - pages < first)
      continue;
    // The run is taken from the top of the region: for 4 pages out of region pages 100 to 149, it
    // starts at page 146.
    const u64 candidate = (end - pages) << EFI_PAGE_SHIFT;
    if (best == ~0ull || candidate > best)
      best = candidate;
  }
  return best;
}

// Accepts the standard types below 16 and those from 0x70000000 up. Conventional memory is refused
// because it is the type that marks pages as free.
static bool valid_memory_type(u32 type) {
  return (type < memory_type_count && type != EfiConventionalMemory) ||
         type >= oem_memory_type_first;
}

efi_status_t fake_efi::allocate_pages(u32 type, u32 memory_type, u64 pages, u64 *memory) {
  if (memory == nullptr || type > AllocateAddress || !valid_memory_type(memory_type) || pages == 0)
    return EFI_INVALID_PARAMETER;
  // 32-bit firmware cannot hand out addresses above 4 GiB. For 64-bit firmware the search goes
  // from the top, so with a high range present ordinary requests are served above 4 GiB first.
  u64 ceiling = is_64bit() ? ~0ull : max_address_32;
  u64 address;
  if (type == AllocateAddress) {
    address = *memory;
    if (address & (EFI_PAGE_SIZE - 1))
      return EFI_INVALID_PARAMETER;
    // The exact range has to be free already. The status differs from that of the searching modes,
    // which report exhausted resources.
    if (!retype(address, pages, EfiConventionalMemory, memory_type, EFI_MEMORY_WB))
      return EFI_NOT_FOUND;
  } else {
    // For this type *memory is an input, the highest address the block may touch. The any-pages
    // mode ignores the incoming value.
    if (type == AllocateMaxAddress)
      ceiling = std::min(ceiling, *memory);
    address = find_free(pages, ceiling);
    if (address == ~0ull ||
        !retype(address, pages, EfiConventionalMemory, memory_type, EFI_MEMORY_WB))
      return EFI_OUT_OF_RESOURCES;
  }
  // Keyed by start address, which is how free_pages() finds it and how outstanding() reports it if
  // it is never freed.
  allocations_[address] = {address, pages, memory_type, false, 0};
  *memory = address;
  return EFI_SUCCESS;
}

// Only a whole block can be freed: the start and page count must match the allocation, and pool
// blocks are refused.
efi_status_t fake_efi::free_pages(u64 memory, u64 pages) {
  auto it = allocations_.find(memory);
  if (it == allocations_.end() || it->second.pool || it->second.pages != pages)
    return EFI_NOT_FOUND;
  retype(memory, pages, it->second.type, EfiConventionalMemory, EFI_MEMORY_WB);
  allocations_.erase(it);
  return EFI_SUCCESS;
}

// Takes pages without recording them, and returns 0 when none fit. Callers that want the block
// tracked add it to allocations_ themselves.
u64 fake_efi::alloc_firmware_pages(u64 pages, u32 type) {
  const u64 address = find_free(pages, is_64bit() ? ~0ull : max_address_32);
  if (address == ~0ull || !retype(address, pages, EfiConventionalMemory, type, EFI_MEMORY_WB))
    return 0;
  return address;
}

efi_status_t fake_efi::allocate_pool(u32 type, u64 size, void **buffer) {
  if (buffer == nullptr || !valid_memory_type(type))
    return EFI_INVALID_PARAMETER;
  // Each pool block gets its own whole pages, and at least one, so even a request for 0 bytes
  // yields a distinct address.
  const u64 pages = std::max<u64>(1, efi_size_to_pages(size));
  const u64 address = alloc_firmware_pages(pages, type);
  if (address == 0)
    return EFI_OUT_OF_RESOURCES;
  // The fill comes before the poisoning, since writing to the poisoned tail would itself be
  // reported. A 5000-byte request takes 2 pages and leaves 3192 poisoned bytes.
  std::memset(reinterpret_cast<void *>(address), pool_garbage, pages * EFI_PAGE_SIZE);
  // Exactly size bytes are the caller's: ASan reports a touch past them.
  ASAN_POISON_MEMORY_REGION(reinterpret_cast<void *>(address + size), pages * EFI_PAGE_SIZE - size);
  allocations_[address] = {address, pages, type, true, size};
  *buffer = reinterpret_cast<void *>(address);
  return EFI_SUCCESS;
}

efi_status_t fake_efi::free_pool(void *buffer) {
  auto it = allocations_.find(reinterpret_cast<uintptr_t>(buffer));
  if (it == allocations_.end() || !it->second.pool)
    return EFI_INVALID_PARAMETER;
  // The poison has to go before the pages return to the free list, or their next owner would be
  // reported for valid accesses.
  ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void *>(it->first), it->second.pages * EFI_PAGE_SIZE);
  retype(it->first, it->second.pages, it->second.type, EfiConventionalMemory, EFI_MEMORY_WB);
  allocations_.erase(it);
  return EFI_SUCCESS;
}

std::vector<fake_efi_allocation> fake_efi::outstanding() const {
  std::vector<fake_efi_allocation> out;
  for (const auto &[address, a] : allocations_) {
    // The configuration table array belongs to the fake, so it is not reported as a leak of the
    // code under test.
    if (address != config_array_)
      out.push_back(a);
  }
  return out;
}

u64 fake_efi::outstanding_pool_blocks() const {
  u64 n = 0;
  for (const fake_efi_allocation &a : outstanding())
    n += a.pool;
  return n;
}

u64 fake_efi::outstanding_pages() const {
  u64 n = 0;
  for (const fake_efi_allocation &a : outstanding())
    n += a.pool ? 0 : a.pages;
  return n;
}

efi_status_t fake_efi::get_memory_map(efi_uintn_t *map_size, void *map, efi_uintn_t *map_key,
                                      efi_uintn_t *desc_size, u32 *desc_ver) {
  if (map_size == nullptr)
    return EFI_INVALID_PARAMETER;
  const u64 stride = config_.desc_size;
  // The reported size can be set apart from the real stride, which lets a test present a
  // descriptor size that does not match the data.
  const u64 reported = config_.reported_desc_size.value_or(stride);
  const u64 needed = regions_.size() * stride;
  // The descriptor size and version are written even when the buffer turns out too small, so a
  // first call with size 0 tells the caller how to size its buffer.
  if (desc_size != nullptr)
    *desc_size = reported;
  if (desc_ver != nullptr)
    *desc_ver = config_.desc_ver;
  // The size is tested before the null buffer, so a null map with size 0 gets the needed size back
  // rather than an invalid-parameter status. No map key is returned on this path.
  if (*map_size < needed) {
    *map_size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (map == nullptr)
    return EFI_INVALID_PARAMETER;
  u8 *at = static_cast<u8 *>(map);
  for (const fake_efi_region &r : regions_) {
    std::memset(at, descriptor_padding, stride);
    const efi_memory_desc_t d{r.type, 0, r.start, 0, r.pages, r.attribute};
    // The smaller of the two sizes is copied, so a configured stride below the structure size does
    // not spill into the next entry.
    std::memcpy(at, &d, std::min<u64>(sizeof(d), stride));
    at += stride;
  }
  *map_size = needed;
  // ExitBootServices accepts only the current key, so the map has to be fetched again after it
  // changes.
  if (map_key != nullptr)
    *map_key = map_key_;
  return EFI_SUCCESS;
}

// Configuration tables.

void fake_efi::sync_config_tables() {
  // Rewrites the whole array from tables_ and updates count and pointer in the system table. The
  // array must already have room, so callers grow it before adding an entry.
  const u64 entry = is_64bit() ? sizeof(efi_config_table_64_t) : sizeof(efi_config_table_32_t);
  u8 *at = reinterpret_cast<u8 *>(config_array_);
  for (const config_entry &e : tables_) {
    if (is_64bit()) {
      const efi_config_table_64_t t{e.guid, e.table};
      std::memcpy(at, &t, sizeof(t));
    } else {
      fake_efi_check_fits_32(e.table, "a configuration table");
      const efi_config_table_32_t t{e.guid, static_cast<u32>(e.table)};
      std::memcpy(at, &t, sizeof(t));
    }
    at += entry;
  }
  if (is_64bit()) {
    auto *st = reinterpret_cast<efi_system_table_64_t *>(system_table_);
    st->nr_tables = static_cast<u32>(tables_.size());
    st->tables = config_array_;
  } else {
    auto *st = reinterpret_cast<efi_system_table_32_t *>(system_table_);
    st->nr_tables = static_cast<u32>(tables_.size());
    st->tables = static_cast<u32>(config_array_);
  }
}

// A new entry moves the array into fresh pool, as firmware does when it grows.
bool fake_efi::grow_config_array(size_t entries) {
  const u64 entry = is_64bit() ? sizeof(efi_config_table_64_t) : sizeof(efi_config_table_32_t);
  const u64 pages = efi_size_to_pages(entries * entry);
  // The new array is taken while the old one is still in use, so its address differs and a stale
  // pointer held by the caller shows up. On failure the old array stays valid.
  const u64 address = alloc_firmware_pages(pages, EfiRuntimeServicesData);
  if (address == 0)
    return false;
  if (config_array_ != 0) {
    const fake_efi_allocation old = allocations_[config_array_];
    retype(old.address, old.pages, old.type, EfiConventionalMemory, EFI_MEMORY_WB);
    allocations_.erase(config_array_);
  }
  // Only the location changes here. The entries are not copied, so sync_config_tables() has to
  // follow once tables_ is updated.
  config_array_ = address;
  allocations_[address] = {address, pages, EfiRuntimeServicesData, true, entries * entry};
  return true;
}

// Adds a table on behalf of the test, without a service call in the log. It appends without
// looking for an existing entry with the same GUID.
void fake_efi::add_config_table(const efi_guid_t &guid, u64 table) {
  if (!grow_config_array(tables_.size() + 1))
    misuse("no memory for the configuration table");
  tables_.push_back({guid, table});
  sync_config_tables();
}

std::vector<fake_efi::config_entry> fake_efi::config_tables() const {
  return tables_;
}

// For a known GUID, a null table removes the entry and any other value replaces it in place. For
// an unknown GUID, null is an error and anything else adds an entry.
efi_status_t fake_efi::install_configuration_table(const efi_guid_t *guid, void *table) {
  if (guid == nullptr)
    return EFI_INVALID_PARAMETER;
  const u64 value = reinterpret_cast<uintptr_t>(table);
  for (size_t i = 0; i < tables_.size(); i++) {
    if (!guid_equal(tables_[i].guid, *guid))
      continue;
    if (table == nullptr)
      tables_.erase(tables_.begin() + static_cast<long>(i));
    else
      tables_[i].table = value;
    sync_config_tables();
    return EFI_SUCCESS;
  }
  if (table == nullptr)
    return EFI_NOT_FOUND;
  // Growing comes first, so that running out of memory leaves tables_ and the published array in
  // agreement.
  if (!grow_config_array(tables_.size() + 1))
    return EFI_OUT_OF_RESOURCES;
  tables_.push_back({*guid, value});
  sync_config_tables();
  return EFI_SUCCESS;
}

// Handles and protocols.

u64 fake_efi::new_handle() {
  return reinterpret_cast<uintptr_t>(firmware_alloc(16));
}

// Appends without checking for duplicates. Lookups go through the list from the front, so the
// earliest installation wins.
void fake_efi::install_protocol(u64 handle, const efi_guid_t &guid, u64 interface) {
  if (!is_64bit())
    fake_efi_check_fits_32(interface, "a protocol interface");
  protocols_.push_back({handle, guid, interface});
}

// A handle exists only through its protocol entries, so erasing them all makes it unknown to the
// lookups.
void fake_efi::remove_handle(u64 handle) {
  std::erase_if(protocols_, [&](const protocol_entry &p) { return p.handle == handle; });
}

efi_status_t fake_efi::handle_protocol(u64 handle, const efi_guid_t *guid, void **interface) {
  if (guid == nullptr || interface == nullptr)
    return EFI_INVALID_PARAMETER;
  for (const protocol_entry &p : protocols_) {
    if (p.handle == handle && guid_equal(p.guid, *guid)) {
      *interface = reinterpret_cast<void *>(p.interface);
      return EFI_SUCCESS;
    }
  }
  // An unknown handle and a known one without the protocol give the same status.
  return EFI_UNSUPPORTED;
}

efi_status_t fake_efi::locate_protocol(const efi_guid_t *guid, void **interface) {
  if (guid == nullptr || interface == nullptr)
    return EFI_INVALID_PARAMETER;
  for (const protocol_entry &p : protocols_) {
    if (guid_equal(p.guid, *guid)) {
      *interface = reinterpret_cast<void *>(p.interface);
      return EFI_SUCCESS;
    }
  }
  *interface = nullptr;
  return EFI_NOT_FOUND;
}

namespace {

// Bytes of a device path up to its end-of-entire-path node (not included).
size_t device_path_body(const u8 *path) {
  size_t used = 0;
  for (;;) {
    const u8 *node = path + used;
    // The node length is stored low byte first at offsets 2 and 3: the bytes 0x2c 0x01 mean 300.
    const u16 length = static_cast<u16>(node[2] | node[3] << 8);
    if ((node[0] & EFI_DEV_END_PATH_TYPE_MASK) == EFI_DEV_END_PATH && node[1] == EFI_DEV_END_ENTIRE)
      return used;
    // A length shorter than the node header is malformed, and a length of 0 would keep this loop
    // at the same node for ever.
    if (length < sizeof(efi_generic_dev_path))
      misuse("malformed device path");
    used += length;
  }
}

}  // namespace

// The handle with the protocol whose device path is the longest whole-node
// prefix of *device_path; *device_path moves past that prefix.
efi_status_t fake_efi::locate_device_path(const efi_guid_t *guid, void **device_path,
                                          void **device) {
  if (guid == nullptr || device_path == nullptr || *device_path == nullptr || device == nullptr)
    return EFI_INVALID_PARAMETER;
  const u8 *wanted = static_cast<const u8 *>(*device_path);
  const size_t wanted_body = device_path_body(wanted);
  u64 best_handle = 0;
  size_t best = 0;
  bool found = false;
  // The outer loop finds handles with the wanted protocol and the inner one finds the device path
  // installed on the same handle. A handle without a device path cannot match.
  for (const protocol_entry &p : protocols_) {
    if (!guid_equal(p.guid, *guid))
      continue;
    for (const protocol_entry &d : protocols_) {
      if (d.handle != p.handle || !guid_equal(d.guid, EFI_DEVICE_PATH_PROTOCOL_GUID))
        continue;
      const u8 *path = reinterpret_cast<const u8 *>(d.interface);
      const size_t body = device_path_body(path);
      if (body > wanted_body || std::memcmp(path, wanted, body) != 0)
        continue;
      // A prefix must end on a node boundary of the wanted path.
      size_t at = 0;
      // Walks the nodes of the wanted path: with nodes of 12 and 6 bytes, at takes the values 12
      // and 18, so a prefix of 14 bytes is rejected.
      while (at < body)
        at += static_cast<u16>(wanted[at + 2] | wanted[at + 3] << 8);
      // found is needed beside the length because an empty path, with body 0, is a valid match. On
      // equal lengths the earlier one is kept.
      if (at != body || (found && body <= best))
        continue;
      found = true;
      best = body;
      best_handle = p.handle;
    }
  }
  if (!found)
    return EFI_NOT_FOUND;
  *device_path = const_cast<u8 *>(wanted + best);
  *device = reinterpret_cast<void *>(best_handle);
  return EFI_SUCCESS;
}

// Only checks that the handle is known. No protocol is removed, so tests see the request in the
// log rather than through an effect.
efi_status_t fake_efi::disconnect_controller(u64 controller) {
  for (const protocol_entry &p : protocols_) {
    if (p.handle == controller)
      return EFI_SUCCESS;
  }
  return EFI_INVALID_PARAMETER;
}

// Writes a value at the pointer width of the simulated firmware: 8 bytes, or 4 after checking that
// it fits.
void fake_efi::write_width(void *where, u64 value) const {
  if (is_64bit()) {
    std::memcpy(where, &value, sizeof(value));
  } else {
    fake_efi_check_fits_32(value, "a handle");
    const u32 narrow = static_cast<u32>(value);
    std::memcpy(where, &narrow, sizeof(narrow));
  }
}

efi_status_t fake_efi::locate_handle(u32 search_type, const efi_guid_t *guid, efi_uintn_t *size,
                                     void *buffer) {
  if (size == nullptr || (search_type == ByProtocol && guid == nullptr) ||
      (search_type != ByProtocol && search_type != AllHandles))
    return EFI_INVALID_PARAMETER;
  std::vector<u64> handles;
  for (const protocol_entry &p : protocols_) {
    if (search_type == ByProtocol && !guid_equal(p.guid, *guid))
      continue;
    // A handle has one entry per protocol, so duplicates are dropped and each handle is listed
    // once, in order of first installation.
    if (std::find(handles.begin(), handles.end(), p.handle) == handles.end())
      handles.push_back(p.handle);
  }
  if (handles.empty())
    return EFI_NOT_FOUND;
  const u64 width = is_64bit() ? 8 : 4;
  const u64 needed = handles.size() * width;
  // Three handles need 24 bytes on 64-bit firmware and 12 on 32-bit. A caller can pass size 0
  // first to learn the amount.
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (buffer == nullptr)
    return EFI_INVALID_PARAMETER;
  for (size_t i = 0; i < handles.size(); i++)
    write_width(static_cast<u8 *>(buffer) + i * width, handles[i]);
  *size = needed;
  return EFI_SUCCESS;
}

// Events, timers and time.

efi_status_t fake_efi::create_event(u32 type, void **event) {
  if (event == nullptr)
    return EFI_INVALID_PARAMETER;
  // The event's identity is a fresh firmware block, so a closed event's value is not reused for a
  // later one.
  const u64 id = reinterpret_cast<uintptr_t>(firmware_alloc(16));
  events_[id] = {type, 0, false};
  *event = reinterpret_cast<void *>(id);
  return EFI_SUCCESS;
}

efi_status_t fake_efi::set_timer(u64 id, u32 type, u64 trigger) {
  auto it = events_.find(id);
  if (it == events_.end() || !(it->second.type & EFI_EVT_TIMER) || type > TimerRelative)
    return EFI_INVALID_PARAMETER;
  // A deadline of 0 means not armed, so a trigger of 0 is raised to 1: at clock 500 it falls due
  // at 501. Periodic timers are stored in the same way as relative ones.
  it->second.deadline = type == TimerCancel ? 0 : clock_ + std::max<u64>(trigger, 1);
  return EFI_SUCCESS;
}

// Never blocks in real time: it returns for a waiting key, or moves the simulated clock to the
// nearest deadline among the given events.
efi_status_t fake_efi::wait_for_event(u64 count, const void *events, efi_uintn_t *index) {
  if (count == 0 || events == nullptr || index == nullptr)
    return EFI_INVALID_PARAMETER;
  const u64 width = is_64bit() ? 8 : 4;
  std::vector<u64> ids(count);
  for (u64 i = 0; i < count; i++) {
    // Starting from zero matters for 32-bit firmware, where only the low 4 bytes are copied in and
    // the upper half must stay clear.
    u64 id = 0;
    std::memcpy(&id, static_cast<const u8 *>(events) + i * width, width);
    if (!events_.count(id))
      return EFI_INVALID_PARAMETER;
    ids[i] = id;
  }
  for (u64 i = 0; i < count; i++) {
    // A queued key wins over every timer and does not advance the clock. It stays queued until
    // ReadKeyStroke takes it.
    if (events_[ids[i]].key_event && !keys_.empty()) {
      *index = i;
      return EFI_SUCCESS;
    }
  }
  u64 first = ~0ull;
  u64 which = 0;
  for (u64 i = 0; i < count; i++) {
    const event &e = events_[ids[i]];
    // The strict comparison gives equal deadlines to the event listed first.
    if (e.deadline != 0 && e.deadline < first) {
      first = e.deadline;
      which = i;
    }
  }
  if (first == ~0ull)
    return EFI_NOT_READY;  // would wait for ever
  // After a stall the deadline may already have passed, and max() keeps the clock from going back:
  // clock 1000 with deadline 400 stays at 1000.
  clock_ = std::max(clock_, first);
  // The timer is disarmed once it has fired, so waiting again needs another SetTimer call.
  events_[ids[which]].deadline = 0;
  *index = which;
  return EFI_SUCCESS;
}

efi_status_t fake_efi::close_event(u64 id) {
  // The key event belongs to the console and cannot be closed. For other events, erase() returning
  // 0 means the event was unknown.
  if (id == key_event_ || events_.erase(id) == 0)
    return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

efi_status_t fake_efi::stall(u64 microseconds) {
  // The clock runs in 100 ns units, as timer triggers do, so a stall of 50 microseconds adds 500.
  // No real time passes.
  clock_ += microseconds * 10;
  return EFI_SUCCESS;
}

efi_status_t fake_efi::exit_boot_services(u64 handle, u64 key) {
  // A key from an outdated memory map is refused and boot services stay available, so the caller
  // can fetch the map and try again.
  if (handle != image_handle_ || key != map_key_)
    return EFI_INVALID_PARAMETER;
  exited_boot_services_ = true;
  return EFI_SUCCESS;
}

// Console.

efi_status_t fake_efi::output_string(const efi_char16_t *string) {
  if (string == nullptr)
    return EFI_INVALID_PARAMETER;
  const std::u16string units = u16_of(string);
  // Each call is kept as a chunk of its own beside the joined text, so a test can check how output
  // was split as well as what it says.
  chunks_.push_back(units);
  console_ += units;
  return EFI_SUCCESS;
}

// Converts the UTF-16 console output to UTF-8 for comparisons in tests.
std::string fake_efi::console_text() const {
  std::string out;
  for (size_t i = 0; i < console_.size(); i++) {
    u32 c = console_[i];
    // Only a carriage return directly before a newline is dropped. A lone one stays in the text.
    if (c == u'\r' && i + 1 < console_.size() && console_[i + 1] == u'\n')
      continue;
    if (c >= 0xd800 && c < 0xdc00 && i + 1 < console_.size() && console_[i + 1] >= 0xdc00 &&
        console_[i + 1] < 0xe000) {
      // Joins a surrogate pair and steps over its second half: 0xd83d 0xde00 gives 0x10000 +
      // 0xf400 + 0x200 = 0x1f600. An unpaired surrogate is encoded as it stands, in three bytes.
      c = 0x10000 + ((c - 0xd800) << 10) + (console_[++i] - 0xdc00);
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xc0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      // For 0x20ac the three bytes are 0xe2 0x82 0xac: the top 4 bits, the middle 6 and the low 6.
      out += static_cast<char>(0xe0 | c >> 12);
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | c >> 18);
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

// The text is copied with its terminating 0 into firmware memory, so the address fits the 32-bit
// table and the caller's string may go away.
void fake_efi::set_firmware_vendor(const std::u16string &vendor) {
  auto *text = static_cast<char16_t *>(firmware_alloc((vendor.size() + 1) * sizeof(char16_t)));
  std::memcpy(text, vendor.c_str(), (vendor.size() + 1) * sizeof(char16_t));
  const u64 address = reinterpret_cast<uintptr_t>(text);
  if (is_64bit())
    reinterpret_cast<efi_system_table_64_t *>(system_table_)->fw_vendor = address;
  else
    reinterpret_cast<efi_system_table_32_t *>(system_table_)->fw_vendor = static_cast<u32>(address);
}

// Clears only the system table's pointer. The input protocol and the key event themselves remain.
void fake_efi::drop_console_input() {
  if (is_64bit())
    reinterpret_cast<efi_system_table_64_t *>(system_table_)->con_in = 0;
  else
    reinterpret_cast<efi_system_table_32_t *>(system_table_)->con_in = 0;
}

void fake_efi::queue_key(u16 scan_code, char16_t unicode_char) {
  keys_.push_back({scan_code, static_cast<efi_char16_t>(unicode_char)});
}

efi_status_t fake_efi::read_key_stroke(efi_input_key_t *key) {
  if (key == nullptr)
    return EFI_INVALID_PARAMETER;
  // Keys come out in the order they were queued. An empty queue is reported at once instead of
  // waiting.
  if (keys_.empty())
    return EFI_NOT_READY;
  *key = keys_.front();
  keys_.erase(keys_.begin());
  return EFI_SUCCESS;
}

// Variables.

void fake_efi::set_variable(const std::u16string &name, const efi_guid_t &vendor, u32 attributes,
                            const std::vector<u8> &data) {
  // Test-side access goes straight to the store, without counting, logging or faults. Name and
  // vendor GUID together form the key, so equal names under different vendors are separate
  // variables.
  variables_[{name, guid_key(vendor)}] = {attributes, data};
}

void fake_efi::remove_variable(const std::u16string &name, const efi_guid_t &vendor) {
  variables_.erase({name, guid_key(vendor)});
}

// Either output pointer may be null if the caller does not want that part. On a miss neither is
// written.
bool fake_efi::get_variable(const std::u16string &name, const efi_guid_t &vendor, u32 *attributes,
                            std::vector<u8> *data) const {
  auto it = variables_.find({name, guid_key(vendor)});
  if (it == variables_.end())
    return false;
  if (attributes != nullptr)
    *attributes = it->second.attributes;
  if (data != nullptr)
    *data = it->second.data;
  return true;
}

efi_status_t fake_efi::get_variable_service(const efi_char16_t *name, const efi_guid_t *vendor,
                                            u32 *attributes, efi_uintn_t *size, void *data) {
  if (name == nullptr || vendor == nullptr || size == nullptr)
    return EFI_INVALID_PARAMETER;
  auto it = variables_.find({u16_of(name), guid_key(*vendor)});
  if (it == variables_.end())
    return EFI_NOT_FOUND;
  const std::vector<u8> &value = it->second.data;
  // The attributes are delivered even when the buffer is too small, before the size is tested.
  if (attributes != nullptr)
    *attributes = it->second.attributes;
  // Tested ahead of the null buffer, so a query with size 0 and no buffer learns the needed size.
  if (*size < value.size()) {
    *size = value.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (data == nullptr)
    return EFI_INVALID_PARAMETER;
  std::memcpy(data, value.data(), value.size());
  *size = value.size();
  return EFI_SUCCESS;
}

efi_status_t fake_efi::set_variable_service(const efi_char16_t *name, const efi_guid_t *vendor,
                                            u32 attributes, u64 size, const void *data) {
  if (name == nullptr || vendor == nullptr || (size != 0 && data == nullptr))
    return EFI_INVALID_PARAMETER;
  const auto key = std::make_pair(u16_of(name), guid_key(*vendor));
  // Writing 0 bytes deletes the variable, and deleting one that does not exist is an error.
  if (size == 0)
    return variables_.erase(key) ? EFI_SUCCESS : EFI_NOT_FOUND;
  const u8 *bytes = static_cast<const u8 *>(data);
  // Replaces the attributes and the whole value, whatever the old ones were.
  variables_[key] = {attributes, std::vector<u8>(bytes, bytes + size)};
  return EFI_SUCCESS;
}

// Load options.

void fake_efi::set_load_options(const void *data, u32 size, bool guarded) {
  if (size > options_area_size)
    misuse("load options too large");
  // Guarded options end at the guard page. An odd size is rounded up to keep the start 2-byte
  // aligned for UTF-16 text: 7 bytes start 8 below the guard page, leaving one byte of slack.
  const u64 at = guarded ? guard_page_ - ((size + 1ull) & ~1ull) : options_area_;
  if (data != nullptr && size != 0)
    std::memcpy(reinterpret_cast<void *>(at), data, size);
  // Null data publishes a null pointer but still stores the given size, so a test can present that
  // mismatch.
  const u64 pointer = data == nullptr ? 0 : at;
  if (is_64bit()) {
    auto *li = reinterpret_cast<efi_loaded_image_protocol_64_t *>(loaded_image_);
    li->load_options_size = size;
    li->load_options = pointer;
  } else {
    auto *li = reinterpret_cast<efi_loaded_image_protocol_32_t *>(loaded_image_);
    li->load_options_size = size;
    li->load_options = static_cast<u32>(pointer);
  }
}

}  // namespace test
}  // namespace orvex
