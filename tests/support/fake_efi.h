#pragma once
// A stand-in UEFI firmware for host tests of the stub.
//
// The firmware lives in host memory that stands at its own "physical"
// addresses (identity mapped, as under UEFI): a low range at 0x6000'0000 and,
// for 64-bit firmware, a high range above 4 GiB. Its services are
// __attribute__((ms_abi)) host functions, so the stub's real x64 call path
// runs. Construct one fake_efi per test; it sets efi_system_table and
// efi_firmware_is_64bit while it lives.
//
// - Width: fake_efi_width::ia32 lays every table out in the IA-32 form, holds
//   tokens instead of function pointers and serves efi_call_32bit_firmware:
//   arguments are read back from their u32 slots and outputs typed as UINTN
//   or pointer are written 4 bytes wide. Everything the stub hands to 32-bit
//   firmware must lie below 4 GiB, so a test of that width runs the stub
//   through run() (which moves onto a stack below 4 GiB), keeps its own
//   fixtures in statics or firmware memory, and links with -no-pie (so that
//   statics and the stub's globals lie low too). The call layer traps on a
//   pointer above 4 GiB in host builds, so a slip shows where it happens.
// - Memory: pages (any, below a ceiling, at an address) and pool from a
//   region list that is also the memory map; every change of the map changes
//   the map key. The descriptor size is configurable (default 48).
// - Configuration tables (install, replace, remove; the array is reallocated
//   from pool on each new entry, so an install changes the map), a handle and
//   protocol registry (LocateDevicePath matches the device-path protocol's
//   instances node by node), console output captured, key strokes queued, variables,
//   events and timers on a virtual clock, Stall, Exit and ExitBootServices
//   with map-key check.
// - Faults: fail the n-th call of a service with a status, or run a hook
//   before it. Every call is logged with its status and arguments;
//   allocations are accounted until freed. After ExitBootServices every boot
//   service is refused and counted.
// - Exits: Exit (and any later non-returning seam through leave()) longjmps
//   back into run(), which reports how the body ended; stub frames are never
//   unwound, only abandoned, as on the real machine.
// - Load options can be placed to end right before an inaccessible page.
#include <array>
#include <csetjmp>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "orvex/efi/arg_slots.h"
#include "orvex/efi/boot_services.h"
#include "orvex/efi/device_path.h"
#include "orvex/efi/loaded_image.h"
#include "orvex/efi/memory_desc.h"
#include "orvex/efi/runtime_services.h"
#include "orvex/efi/simple_text.h"
#include "orvex/efi/system_table.h"

namespace orvex::test {

enum class fake_efi_width { x64, ia32 };

// For test names and failure messages.
inline void PrintTo(fake_efi_width width, std::ostream *os) {
  *os << (width == fake_efi_width::x64 ? "x64" : "ia32");
}

struct fake_efi_config {
  fake_efi_width width = fake_efi_width::x64;
  u64 low_size = 32ull << 20;               // conventional memory below 4 GiB
  u64 high_size = 16ull << 20;              // above 4 GiB (64-bit firmware only)
  u64 desc_size = 48;                       // distance between descriptors in the map
  std::optional<u64> reported_desc_size{};  // what GetMemoryMap claims, when it lies
  u32 desc_ver = EFI_MEMORY_DESCRIPTOR_VERSION;
};

// How a body given to run() ended.
enum class fake_efi_end { returned, exited, left };

struct fake_efi_outcome {
  fake_efi_end end = fake_efi_end::returned;
  efi_status_t exit_status = 0;  // as handed to Exit (32 bits on IA-32)
  u64 value = 0;                 // what leave() was given
};

struct fake_efi_logged_call {
  std::string service;
  efi_status_t status;
  std::vector<u64> args;  // as the service saw them; in/out values as they came in
};

struct fake_efi_region {
  u32 type;
  u64 start;
  u64 pages;
  u64 attribute;
};

struct fake_efi_allocation {
  u64 address;
  u64 pages;
  u32 type;
  bool pool;
  u64 pool_size;
};

class fake_efi {
 public:
  explicit fake_efi(fake_efi_config config = {});
  ~fake_efi();
  fake_efi(const fake_efi &) = delete;
  fake_efi &operator=(const fake_efi &) = delete;

  static fake_efi &current();
  bool is_64bit() const { return config_.width == fake_efi_width::x64; }

  // Runs body (on a stack below 4 GiB for IA-32) and catches Exit and leave().
  fake_efi_outcome run(const std::function<void()> &body);
  // For later non-returning seams (halt, the jump to the kernel proper).
  [[noreturn]] void leave(u64 value);

  // Tables, in the layout of the width.
  u64 system_table() const { return system_table_; }
  u64 image_handle() const { return image_handle_; }
  u64 loaded_image() const { return loaded_image_; }
  u64 con_out() const { return con_out_; }

  // Memory.
  u64 low_base() const { return low_base_; }
  u64 high_base() const { return high_base_; }
  const std::vector<fake_efi_region> &regions() const { return regions_; }
  u64 map_key() const { return map_key_; }
  void set_desc_size(u64 size) { config_.desc_size = size; }
  void set_reported_desc_size(u64 size) { config_.reported_desc_size = size; }
  // Gives [start, start + pages) of conventional memory another type/attribute.
  void set_region(u64 start, u64 pages, u32 type, u64 attribute);
  // Firmware-owned memory for test fixtures (boot-services data, below 4 GiB).
  void *firmware_alloc(u64 size, u64 align = 16);
  std::vector<fake_efi_allocation> outstanding() const;
  u64 outstanding_pool_blocks() const;
  u64 outstanding_pages() const;  // page allocations, pool excluded

  // Load options of the loaded image; guarded ones end right before a page
  // that faults on access.
  void set_load_options(const void *data, u32 size, bool guarded = false);

  // Configuration tables as the firmware holds them.
  struct config_entry {
    efi_guid_t guid;
    u64 table;
  };
  std::vector<config_entry> config_tables() const;
  void add_config_table(const efi_guid_t &guid, u64 table);

  // Handles and protocols: install the interface laid out for the width.
  u64 new_handle();
  void install_protocol(u64 handle, const efi_guid_t &guid, u64 interface);
  // Takes every protocol off the handle.
  void remove_handle(u64 handle);
  // The value to store in a 32- or 64-bit table slot for an x64 function.
  template <auto fn>
  u64 entry() {
    return is_64bit() ? reinterpret_cast<uintptr_t>(fn) : token_for(&adapter32<fn>);
  }

  // Console.
  const std::u16string &console_units() const { return console_; }
  const std::vector<std::u16string> &console_chunks() const { return chunks_; }
  std::string console_text() const;  // UTF-8, CR LF as LF
  void clear_console() {
    console_.clear();
    chunks_.clear();
  }
  void queue_key(u16 scan_code, char16_t unicode_char);
  // A system table without console input.
  void drop_console_input();
  // The firmware vendor text the system table names ("EDK II" at start).
  void set_firmware_vendor(const std::u16string &vendor);

  // Variables.
  void set_variable(const std::u16string &name, const efi_guid_t &vendor, u32 attributes,
                    const std::vector<u8> &data);
  bool get_variable(const std::u16string &name, const efi_guid_t &vendor, u32 *attributes,
                    std::vector<u8> *data) const;
  void remove_variable(const std::u16string &name, const efi_guid_t &vendor);

  // Time, in 100 ns units.
  u64 now() const { return clock_; }
  bool boot_services_exited() const { return exited_boot_services_; }
  // Boot-service calls refused because boot services had been left.
  int calls_after_exit() const { return calls_after_exit_; }

  // Faults and the log. nth counts calls of the service from now, from 1.
  void fail_call(const std::string &service, int nth, efi_status_t status);
  void hook_call(const std::string &service, int nth, std::function<void()> hook);
  const std::vector<fake_efi_logged_call> &log() const { return log_; }
  int calls(const std::string &service) const;
  void clear_log() { log_.clear(); }

  // Service implementations (64-bit semantics; the IA-32 adapters narrow).
  efi_status_t serve(const char *service, std::vector<u64> args,
                     const std::function<efi_status_t()> &body);
  // The calls of one service, in order.
  std::vector<fake_efi_logged_call> calls_of(const std::string &service) const;
  efi_status_t allocate_pages(u32 type, u32 memory_type, u64 pages, u64 *memory);
  efi_status_t free_pages(u64 memory, u64 pages);
  efi_status_t get_memory_map(efi_uintn_t *map_size, void *map, efi_uintn_t *map_key,
                              efi_uintn_t *desc_size, u32 *desc_ver);
  efi_status_t allocate_pool(u32 type, u64 size, void **buffer);
  efi_status_t free_pool(void *buffer);
  efi_status_t install_configuration_table(const efi_guid_t *guid, void *table);
  efi_status_t handle_protocol(u64 handle, const efi_guid_t *guid, void **interface);
  efi_status_t locate_protocol(const efi_guid_t *guid, void **interface);
  efi_status_t locate_device_path(const efi_guid_t *guid, void **device_path, void **device);
  efi_status_t disconnect_controller(u64 controller);
  efi_status_t locate_handle(u32 search_type, const efi_guid_t *guid, efi_uintn_t *size,
                             void *buffer);
  efi_status_t create_event(u32 type, void **event);
  efi_status_t set_timer(u64 event, u32 type, u64 trigger);
  efi_status_t wait_for_event(u64 count, const void *events, efi_uintn_t *index);
  efi_status_t close_event(u64 event);
  efi_status_t stall(u64 microseconds);
  [[noreturn]] void exit(efi_status_t status);
  efi_status_t exit_boot_services(u64 handle, u64 key);
  efi_status_t output_string(const efi_char16_t *string);
  efi_status_t read_key_stroke(efi_input_key_t *key);
  efi_status_t get_variable_service(const efi_char16_t *name, const efi_guid_t *vendor,
                                    u32 *attributes, efi_uintn_t *size, void *data);
  efi_status_t set_variable_service(const efi_char16_t *name, const efi_guid_t *vendor,
                                    u32 attributes, u64 size, const void *data);

  // Dispatch of efi_call_32bit_firmware.
  u64 call32(u32 token, const u32 *slots);

 private:
  using adapter_fn = u32 (*)(const u32 *slots);
  template <auto fn>
  static u32 adapter32(const u32 *slots);
  u32 token_for(adapter_fn adapter);

  void build_tables();
  void change_map() { map_key_++; }
  bool retype(u64 start, u64 pages, u32 from_type, u32 type, u64 attribute);
  bool grow_config_array(size_t entries);
  [[noreturn]] void jump_to_landing();
  void merge_regions();
  u64 find_free(u64 pages, u64 ceiling) const;
  u64 alloc_firmware_pages(u64 pages, u32 type);
  void write_width(void *where, u64 value) const;
  void sync_config_tables();

  struct event {
    u32 type;
    u64 deadline;  // 0: not armed
    bool key_event;
  };
  struct variable {
    u32 attributes;
    std::vector<u8> data;
  };
  struct fault {
    std::string service;
    int at_call;  // absolute call number of the service
    bool is_hook;
    efi_status_t status;
    std::function<void()> hook;
  };

  fake_efi_config config_;
  u8 *low_ = nullptr;
  u8 *high_ = nullptr;
  u64 low_base_ = 0;
  u64 high_base_ = 0;
  u64 fw_next_ = 0;
  u64 fw_end_ = 0;
  u64 stack_bottom_ = 0;
  u64 stack_top_ = 0;
  u64 guard_page_ = 0;
  u64 options_area_ = 0;

  std::vector<fake_efi_region> regions_;
  std::map<u64, fake_efi_allocation> allocations_;
  u64 map_key_ = 1;

  u64 system_table_ = 0;
  u64 boot_services_ = 0;
  u64 runtime_services_ = 0;
  u64 image_handle_ = 0;
  u64 loaded_image_ = 0;
  u64 con_out_ = 0;
  u64 con_in_ = 0;

  std::vector<config_entry> tables_;
  u64 config_array_ = 0;
  struct protocol_entry {
    u64 handle;
    efi_guid_t guid;
    u64 interface;
  };
  std::vector<protocol_entry> protocols_;

  std::u16string console_;
  std::vector<std::u16string> chunks_;
  std::vector<efi_input_key_t> keys_;
  std::map<std::pair<std::u16string, std::string>, variable> variables_;
  std::map<u64, event> events_;
  u64 key_event_ = 0;
  u64 clock_ = 0;
  bool exited_boot_services_ = false;
  int calls_after_exit_ = 0;

  std::vector<fake_efi_logged_call> log_;
  std::map<std::string, int> counts_;
  std::vector<fault> faults_;

  std::jmp_buf *landing_ = nullptr;
  bool on_low_stack_ = false;
  fake_efi_outcome pending_;
  void *asan_fake_stack_ = nullptr;
  const void *asan_main_bottom_ = nullptr;
  size_t asan_main_size_ = 0;
  std::function<void()> body_;

  static void run_on_low_stack(void *self);

  static std::vector<adapter_fn> &adapters();
};

// The IA-32 adapter of an x64 service: reads each argument from its slots,
// gives half-width outputs a 64-bit stand-in and writes back their low half.
template <typename P>
struct fake_efi_arg32 {
  using pointee = typename efi_pointee<P>::type;
  static constexpr bool half = efi_arg_is_half_output<P>;
  struct no_temp {};
  using temp_type = std::conditional_t<half, std::remove_cv_t<pointee>, no_temp>;

  P value{};
  u32 *out = nullptr;
  temp_type temp{};

  explicit fake_efi_arg32(const u32 *slot) {
    if constexpr (efi_same_type<P, efi_u64_t>) {
      value = slot[0] | static_cast<u64>(slot[1]) << 32;
    } else if constexpr (efi_is_pointer<P>) {
      value = reinterpret_cast<P>(static_cast<uintptr_t>(slot[0]));
      if constexpr (half) {
        if (slot[0] != 0) {
          out = reinterpret_cast<u32 *>(static_cast<uintptr_t>(slot[0]));
          if constexpr (efi_is_pointer<temp_type>)
            temp = reinterpret_cast<temp_type>(static_cast<uintptr_t>(*out));
          else
            temp = *out;
        }
      }
    } else {
      value = static_cast<P>(slot[0]);
    }
  }
  P get() {
    if constexpr (half) {
      if (out != nullptr)
        return &temp;
    }
    return value;
  }
  void finish();
};

void fake_efi_check_fits_32(u64 value, const char *what);

template <typename P>
void fake_efi_arg32<P>::finish() {
  if constexpr (half) {
    if (out == nullptr)
      return;
    u64 wide;
    if constexpr (efi_is_pointer<temp_type>)
      wide = reinterpret_cast<uintptr_t>(temp);
    else
      wide = temp;
    fake_efi_check_fits_32(wide, "an output of 32-bit firmware");
    *out = static_cast<u32>(wide);
  }
}

template <typename Fn, Fn fn>
struct fake_efi_call32;
template <typename R, typename... P, R(EFIAPI *fn)(P...)>
struct fake_efi_call32<R(EFIAPI *)(P...), fn> {
  static u32 call(const u32 *slots) {
    constexpr size_t n = sizeof...(P);
    constexpr auto offsets = [] {
      std::array<int, n + 1> a{};
      int at = 0;
      size_t i = 0;
      ((a[i++] = at, at += efi_arg_slots<P>), ...);
      return a;
    }();
    return invoke(slots, offsets, std::make_index_sequence<n>{});
  }
  template <typename Offsets, size_t... I>
  static u32 invoke(const u32 *slots, const Offsets &offsets, std::index_sequence<I...>) {
    std::tuple<fake_efi_arg32<P>...> args{fake_efi_arg32<P>(slots + offsets[I])...};
    const R result = fn(std::get<I>(args).get()...);
    (std::get<I>(args).finish(), ...);
    if constexpr (efi_is_pointer<R>) {
      fake_efi_check_fits_32(reinterpret_cast<uintptr_t>(result), "a returned pointer");
      return static_cast<u32>(reinterpret_cast<uintptr_t>(result));
    } else {
      return efi_fold_status_32(result);
    }
  }
};

template <auto fn>
u32 fake_efi::adapter32(const u32 *slots) {
  return fake_efi_call32<decltype(fn), fn>::call(slots);
}

}  // namespace orvex::test
