#pragma once
// Protocols of the stand-in UEFI firmware (fake_efi.h) that the stub's road
// uses beyond the boot and runtime services: RNG, TCG2 and the
// confidential-computing measurement protocol, LoadFile2 on a device path, a
// simple file system with files, device-path-from-text, the memory attribute
// protocol and the DXE services' memory-space calls.
//
// Each fake installs itself on a fake_efi that is alive, in the layout of its
// width, and stays current for its kind until destroyed (one of each kind at a
// time). Every member runs through fake_efi::serve under the name given
// below, so fail_call and hook_call reach it and the log shows it.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orvex/efi/efi_types.h"
#include "tests/support/fake_efi.h"

namespace orvex::test {

// Writes a pointer-width member of a firmware record: 8 bytes at off64 on
// 64-bit firmware, 4 bytes at off32 on 32-bit firmware.
void fake_efi_put_member(fake_efi &fw, void *record, size_t off64, size_t off32, u64 value);

// "GetRNG": fills with bytes counting up from `next`. The RAW algorithm can be
// refused (EFI_UNSUPPORTED) to exercise the fallback.
struct fake_efi_rng {
  explicit fake_efi_rng(fake_efi &fw);
  ~fake_efi_rng();
  u64 interface = 0;
  u8 next = 1;
  bool refuse_raw = false;
  std::vector<bool> asked_raw;  // per call: the RAW algorithm, not the default
  std::vector<u64> sizes;
};

// "HashLogExtendEvent" and "GetEventLog" (both protocols), "MapPcrToMrIndex" (confidential
// computing only, answering pcr + mr_bias).
struct fake_efi_measurement {
  enum class kind { tcg2, cc };
  fake_efi_measurement(fake_efi &fw, kind k);
  ~fake_efi_measurement();
  struct event {
    u64 flags;
    u64 data;
    u64 length;
    std::vector<u8> record;  // the whole event record as handed over
    kind by;
  };
  kind which;
  u64 interface = 0;
  u32 mr_bias = 1;
  std::vector<event> events;
  // "GetEventLog" answers per format (1 TCG 1.2, 2 crypto-agile); formats
  // not set up are refused with EFI_INVALID_PARAMETER.
  struct event_log {
    efi_status_t status = EFI_INVALID_PARAMETER;
    u64 location = 0;
    u64 last = 0;
  };
  event_log logs[3];
  std::vector<u32> formats_asked;
};

// "LoadFile" on a handle whose device path is the given path; answers the
// probe with data.size() (EFI_BUFFER_TOO_SMALL) and then copies the data.
struct fake_efi_load_file2 {
  fake_efi_load_file2(fake_efi &fw, const void *device_path, size_t path_size, std::vector<u8> data);
  ~fake_efi_load_file2();
  u64 handle = 0;
  u64 interface = 0;
  std::vector<u8> data;
  efi_status_t probe_status = EFI_BUFFER_TOO_SMALL;
  efi_status_t load_status = EFI_SUCCESS;  // of the second call, after it wrote the size
  std::optional<u64> reported_load_size;  // what the second call claims, when it lies
};

// A simple file system on a handle, which also becomes the loaded image's
// DeviceHandle. Names are UTF-8 with backslashes, as the stub opens them.
// "OpenVolume", "Open", "Close", "Read", "GetInfo".
struct fake_efi_file_system {
  explicit fake_efi_file_system(fake_efi &fw, bool as_image_device = true);
  ~fake_efi_file_system();
  u64 handle = 0;
  u64 interface = 0;
  std::map<std::string, std::vector<u8>> files;
  std::map<std::string, u64> reported_sizes;  // what GetInfo claims, when it lies
  u64 read_limit = ~0ull;      // most bytes a Read returns
  bool stall_reads = false;    // Read succeeds with 0 bytes
  std::vector<std::string> opened;  // file names, in order
  std::vector<u64> read_sizes;      // sizes asked for
  int open_handles() const { return open_; }
  int open_ = 0;
};

// "ConvertTextToDevicePath": a text of the form "<prefix>:<file>" with a
// known prefix becomes that file system's device path followed by a file-path
// node of <file> (or a node of the given type); any other text gives null.
struct fake_efi_device_path_from_text {
  explicit fake_efi_device_path_from_text(fake_efi &fw);
  ~fake_efi_device_path_from_text();
  // Gives fs a device path and names it by prefix.
  void add_volume(const std::string &prefix, fake_efi_file_system &fs);
  u64 interface = 0;
  u8 node_type = 4;
  u8 node_sub_type = 4;
  std::map<std::string, u64> volumes;      // prefix -> device path
  std::vector<std::u16string> converted;  // texts asked for
};

// "SetMemoryAttributes", "ClearMemoryAttributes": records (base, length,
// attributes).
struct fake_efi_memory_attribute {
  explicit fake_efi_memory_attribute(fake_efi &fw);
  ~fake_efi_memory_attribute();
  struct call {
    bool set;
    u64 base;
    u64 length;
    u64 attributes;
  };
  u64 interface = 0;
  std::vector<call> calls;
};

// A DXE services table, published as a configuration table.
// "GetMemorySpaceDescriptor" answers from `descriptors` (EFI_NOT_FOUND
// outside them); "SetMemorySpaceAttributes" records.
struct fake_efi_dxe_services {
  explicit fake_efi_dxe_services(fake_efi &fw, bool publish = true);
  ~fake_efi_dxe_services();
  struct descriptor {
    u64 base;
    u64 length;
    u64 attributes;
    u32 type;
  };
  struct call {
    u64 base;
    u64 length;
    u64 attributes;
  };
  u64 table = 0;
  std::vector<descriptor> descriptors;
  std::vector<call> calls;
};

}  // namespace orvex::test
