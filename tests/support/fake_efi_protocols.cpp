/*
 * Plays firmware protocols to the code under test through plain callbacks that answer from C++
 * objects the test owns. A constructor claims the file-level pointer for its kind, fills a record
 * in firmware memory with entry points for the callbacks, and installs or publishes its address. A
 * callback finds its object through that pointer and does its work in a lambda passed to
 * fake_efi::serve. File handles need more, because many can be open at once: they are looked up by
 * record address in a shared map. A fake therefore has to be constructed before its protocol is
 * called and outlive the last call.
 */
#include "tests/support/fake_efi_protocols.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "orvex/efi/device_path.h"
#include "orvex/efi/file_loading.h"
#include "orvex/efi/loaded_image.h"
#include "orvex/efi/measurement.h"
#include "orvex/efi/memory_attribute.h"
#include "orvex/efi/rng.h"

namespace orvex::test {
namespace {

// The callbacks are captureless functions entered from firmware records, so these pointers are how
// they reach the test's object. claim sets them and the destructors clear them.
fake_efi_rng *rng_now;
fake_efi_measurement *measure_now;
fake_efi_load_file2 *lf2_now;
fake_efi_file_system *fs_now;
fake_efi_device_path_from_text *dpft_now;
fake_efi_memory_attribute *memattr_now;
fake_efi_dxe_services *dxe_now;

// Turns a call with no live fake into an exception instead of a null dereference. Destructors
// clear only the pointer, so a late call through a leftover record also ends here.
template <typename T>
T &current(T *p, const char *what) {
  if (p == nullptr)
    throw std::logic_error(std::string("no fake ") + what + " alive");
  return *p;
}

constexpr efi_guid_t raw_algorithm = efi_guid(0xe43176d7, 0xb6e8, 0x4827, 0xb784, 0x7ffd'c4b6'8561);

// A null pointer matches nothing, so a GetRNG call without an algorithm counts as a request for
// the default one.
bool same_guid(const efi_guid_t *a, const efi_guid_t &b) {
  return a != nullptr && std::memcmp(a, &b, sizeof b) == 0;
}

// ---- RNG

efi_status_t EFIAPI rng_get(void *, const efi_guid_t *algorithm, efi_uintn_t size, u8 *buffer) {
  fake_efi_rng &r = current(rng_now, "RNG");
  return fake_efi::current().serve("GetRNG", {size}, [&]() -> efi_status_t {
    const bool raw = same_guid(algorithm, raw_algorithm);
    // Recorded before the refusal, so a refused RAW request still appears, and asked_raw and sizes
    // stay index for index in step.
    r.asked_raw.push_back(raw);
    r.sizes.push_back(size);
    if (raw && r.refuse_raw)
      return EFI_UNSUPPORTED;
    // The counter carries over between calls: from the initial 1, a 4-byte request gives 1, 2, 3,
    // 4 and the next request starts at 5. It is a u8, so 0 follows 255. A refused request uses up
    // no values.
    for (efi_uintn_t i = 0; i < size; i++)
      buffer[i] = r.next++;
    return EFI_SUCCESS;
  });
}

// ---- measurement

efi_status_t EFIAPI measure_hash(void *, efi_u64_t flags, efi_physical_addr_t data, efi_u64_t length,
                                 void *record) {
  fake_efi_measurement &m = current(measure_now, "measurement protocol");
  return fake_efi::current().serve("HashLogExtendEvent", {flags, data, length}, [&] {
    // The record starts with its own total size as a u32, and the size counts that field too, so
    // copying size bytes from the start takes the whole record. The memcpy avoids assuming that
    // the record is aligned.
    u32 size;
    std::memcpy(&size, record, sizeof size);
    const u8 *bytes = static_cast<const u8 *>(record);
    // The bytes are copied, so a test can inspect the event after the caller has freed or reused
    // its buffer. The data range is kept as address and length only, and its contents are not
    // read.
    m.events.push_back({flags, data, length, std::vector<u8>(bytes, bytes + size), m.which});
    return EFI_SUCCESS;
  });
}

efi_status_t EFIAPI measure_get_log(void *, u32 format, efi_physical_addr_t *location, efi_physical_addr_t *last,
                                    u8 *truncated) {
  fake_efi_measurement &m = current(measure_now, "measurement protocol");
  return fake_efi::current().serve("GetEventLog", {format}, [&]() -> efi_status_t {
    // Noted before validation, so formats that get refused are listed as well.
    m.formats_asked.push_back(format);
    // The format indexes logs, which has three slots, so this range check must come before the
    // lookup. Slot 0 is never served.
    if (format == 0 || format > 2 || location == nullptr || last == nullptr || truncated == nullptr)
      return EFI_INVALID_PARAMETER;
    const fake_efi_measurement::event_log &log = m.logs[format];
    // A format set to fail returns its status and leaves the caller's three outputs untouched.
    if (log.status != EFI_SUCCESS)
      return log.status;
    *location = log.location;
    *last = log.last;
    *truncated = 0;
    return EFI_SUCCESS;
  });
}

efi_status_t EFIAPI measure_map_pcr(void *, u32 pcr, u32 *mr) {
  fake_efi_measurement &m = current(measure_now, "measurement protocol");
  // With the default bias of 1, PCR 4 maps to index 5, so a caller that uses the PCR number
  // without mapping it ends up with a different value.
  return fake_efi::current().serve("MapPcrToMrIndex", {pcr}, [&] {
    *mr = pcr + m.mr_bias;
    return EFI_SUCCESS;
  });
}

// ---- LoadFile2

efi_status_t EFIAPI lf2_load(void *, void *, bool boot_policy, efi_uintn_t *size, void *buffer) {
  fake_efi_load_file2 &l = current(lf2_now, "LoadFile2");
  // The incoming size is read for the log before the body runs, so size must be valid even for a
  // probe.
  return fake_efi::current().serve("LoadFile", {boot_policy, *size}, [&]() -> efi_status_t {
    // A null buffer is the probe: it reports the size needed and returns probe_status, whatever
    // size came in.
    if (buffer == nullptr) {
      *size = l.data.size();
      return l.probe_status;
    }
    // A buffer that is too small gets the needed size and no data. One of exactly the data's size
    // is accepted.
    if (*size < l.data.size()) {
      *size = l.data.size();
      return EFI_BUFFER_TOO_SMALL;
    }
    // All the data is copied whatever load_status and reported_load_size say. With 100 bytes of
    // data and a reported size of 60, the buffer receives 100 bytes while the caller is told 60.
    std::memcpy(buffer, l.data.data(), l.data.size());
    *size = l.reported_load_size.value_or(l.data.size());
    return l.load_status;
  });
}

// ---- file system: a file handle is a low record naming its file.

struct open_file {
  u64 protocol_table;  // the file protocol laid out for the width, first
  // True for the root from OpenVolume. Open accepts only such a handle and Read only the other
  // kind.
  bool volume;
  std::string name;
  // Offset of the next byte to read. It belongs to the handle, so two opens of one file advance
  // separately.
  u64 position;
};
// Keyed by the record's address, which is the value the caller passes back as self. An entry
// exists only while its handle is open, so a closed or made-up handle fails the lookup.
std::map<u64, open_file> &files_open() {
  static std::map<u64, open_file> m;
  return m;
}

// Maps each UTF-16 unit to one byte and turns anything outside ASCII into '?', so only ASCII names
// can be told apart. A null pointer gives an empty string.
std::string utf8_of(const efi_char16_t *s) {
  std::string out;
  for (; s != nullptr && *s != 0; s++)
    out.push_back(*s < 0x80 ? static_cast<char>(*s) : '?');
  return out;
}

// Declared early because new_file_handle needs the addresses of these callbacks, while file_open
// itself calls new_file_handle.
efi_status_t EFIAPI file_open(void *self, void **handle, const efi_char16_t *name, efi_u64_t mode,
                              efi_u64_t attributes);
efi_status_t EFIAPI file_close(void *self);
efi_status_t EFIAPI file_read(void *self, efi_uintn_t *size, void *buffer);
efi_status_t EFIAPI file_get_info(void *self, const efi_guid_t *type, efi_uintn_t *size, void *buffer);

// Gives each open its own record, so the record's address can serve as both the protocol pointer
// and the handle's identity. The open_ count raised here is lowered in file_close.
u64 new_file_handle(fake_efi_file_system &fs, bool volume, const std::string &name) {
  fake_efi &fw = fake_efi::current();
  const size_t size = fw.is_64bit() ? sizeof(efi_file_protocol_64_t) : sizeof(efi_file_protocol_32_t);
  void *record = fw.firmware_alloc(size, 16);
  // Only open, close, read and get_info are filled in. The caller can use no other member of the
  // file protocol.
  fake_efi_put_member(fw, record, offsetof(efi_file_protocol_64_t, open), offsetof(efi_file_protocol_32_t, open),
                      fw.entry<&file_open>());
  fake_efi_put_member(fw, record, offsetof(efi_file_protocol_64_t, close),
                      offsetof(efi_file_protocol_32_t, close), fw.entry<&file_close>());
  fake_efi_put_member(fw, record, offsetof(efi_file_protocol_64_t, read), offsetof(efi_file_protocol_32_t, read),
                      fw.entry<&file_read>());
  fake_efi_put_member(fw, record, offsetof(efi_file_protocol_64_t, get_info),
                      offsetof(efi_file_protocol_32_t, get_info), fw.entry<&file_get_info>());
  const u64 h = reinterpret_cast<uintptr_t>(record);
  files_open()[h] = {h, volume, name, 0};
  fs.open_++;
  return h;
}

efi_status_t EFIAPI fs_open_volume(void *, void **root) {
  fake_efi_file_system &fs = current(fs_now, "file system");
  // The root counts as an open handle until it is closed, but it is not listed in opened.
  return fake_efi::current().serve("OpenVolume", {}, [&] {
    *root = reinterpret_cast<void *>(new_file_handle(fs, true, ""));
    return EFI_SUCCESS;
  });
}

efi_status_t EFIAPI file_open(void *self, void **handle, const efi_char16_t *name, efi_u64_t mode,
                              efi_u64_t attributes) {
  fake_efi_file_system &fs = current(fs_now, "file system");
  return fake_efi::current().serve("Open", {mode, attributes}, [&]() -> efi_status_t {
    auto it = files_open().find(reinterpret_cast<uintptr_t>(self));
    // Opening relative to a file handle is refused, as is a handle that is not open.
    if (it == files_open().end() || !it->second.volume)
      return EFI_INVALID_PARAMETER;
    const std::string file = utf8_of(name);
    // Noted before the existence check, so a test also sees the names of files that were looked
    // for and not found.
    fs.opened.push_back(file);
    // Uses count because operator[] would add the missing name as an empty file.
    if (fs.files.count(file) == 0)
      return EFI_NOT_FOUND;
    *handle = reinterpret_cast<void *>(new_file_handle(fs, false, file));
    return EFI_SUCCESS;
  });
}

efi_status_t EFIAPI file_close(void *self) {
  fake_efi_file_system &fs = current(fs_now, "file system");
  return fake_efi::current().serve("Close", {}, [&]() -> efi_status_t {
    // erase finds nothing for an unknown or already closed handle, so a double close is reported
    // and open_ is not lowered twice.
    if (files_open().erase(reinterpret_cast<uintptr_t>(self)) == 0)
      return EFI_INVALID_PARAMETER;
    fs.open_--;
    return EFI_SUCCESS;
  });
}

efi_status_t EFIAPI file_read(void *self, efi_uintn_t *size, void *buffer) {
  fake_efi_file_system &fs = current(fs_now, "file system");
  return fake_efi::current().serve("Read", {*size}, [&]() -> efi_status_t {
    auto it = files_open().find(reinterpret_cast<uintptr_t>(self));
    if (it == files_open().end() || it->second.volume)
      return EFI_INVALID_PARAMETER;
    fs.read_sizes.push_back(*size);
    // Reads the test's live contents, so a change to files shows up in handles that are already
    // open.
    const std::vector<u8> &data = fs.files[it->second.name];
    // Takes the smallest of the request, the rest of the file and read_limit. At position 8 of a
    // 10-byte file, a request for 16 yields 2 and the next one yields 0, which is how UEFI signals
    // end of file. The subtraction relies on the position not passing the end, so a test must not
    // shrink a file that is being read.
    u64 n = std::min<u64>({*size, data.size() - it->second.position, fs.read_limit});
    // A stalled read leaves the position where it is, so a caller that loops until its buffer is
    // full makes no progress.
    if (fs.stall_reads)
      n = 0;
    std::memcpy(buffer, data.data() + it->second.position, n);
    it->second.position += n;
    *size = n;
    return EFI_SUCCESS;
  });
}

efi_status_t EFIAPI file_get_info(void *self, const efi_guid_t *type, efi_uintn_t *size, void *buffer) {
  fake_efi_file_system &fs = current(fs_now, "file system");
  return fake_efi::current().serve("GetInfo", {*size}, [&]() -> efi_status_t {
    auto it = files_open().find(reinterpret_cast<uintptr_t>(self));
    // Volume handles are accepted too. EFI_FILE_INFO is the only information type answered.
    if (it == files_open().end() || !same_guid(type, EFI_FILE_INFO_GUID))
      return EFI_INVALID_PARAMETER;
    // The name is counted as UTF-16 with its terminator. A 5-character name takes 12 bytes, which
    // makes needed 92.
    const u64 name_bytes = (it->second.name.size() + 1) * 2;
    // The name follows 80 bytes of fixed fields in EFI_FILE_INFO: four of 8 bytes and three
    // 16-byte times.
    const u64 needed = 80 + name_bytes;
    if (*size < needed) {
      *size = needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    // Zeroing first supplies the times, the attributes, the high byte of each name character and
    // the name's terminator, none of which are written below.
    std::memset(buffer, 0, needed);
    // A false size affects only this answer. Read still works from the real contents, so the two
    // can disagree.
    const auto lie = fs.reported_sizes.find(it->second.name);
    const u64 file_size = lie != fs.reported_sizes.end() ? lie->second : fs.files[it->second.name].size();
    u8 *b = static_cast<u8 *>(buffer);
    // The first three fields are the size of the whole structure, the file size and the space the
    // file occupies. The last two get the same value.
    std::memcpy(b, &needed, 8);
    std::memcpy(b + 8, &file_size, 8);
    std::memcpy(b + 16, &file_size, 8);
    for (size_t i = 0; i < it->second.name.size(); i++)
      b[80 + 2 * i] = static_cast<u8>(it->second.name[i]);
    *size = needed;
    return EFI_SUCCESS;
  });
}

// ---- device-path-from-text

void *EFIAPI dpft_convert_path(const efi_char16_t *text) {
  fake_efi_device_path_from_text &d = current(dpft_now, "device-path-from-text");
  fake_efi &fw = fake_efi::current();
  void *result = nullptr;
  // The protocol returns a pointer and no status, so the status goes to serve alone. The path
  // travels through result, which stays null unless the body runs to its end.
  fw.serve("ConvertTextToDevicePath", {}, [&]() -> efi_status_t {
    // Keeps the text in UTF-16 for the test, since the conversion by utf8_of loses non-ASCII
    // characters. The loop has no null check, so text must not be null.
    std::u16string t;
    for (const efi_char16_t *c = text; *c != 0; c++)
      t.push_back(static_cast<char16_t>(*c));
    d.converted.push_back(t);
    const std::string s = utf8_of(text);
    // Splits at the first colon, so later colons belong to the file name. The text "boot:\a" gives
    // the prefix "boot" and the file "\a".
    const size_t colon = s.find(':');
    if (colon == std::string::npos || d.volumes.count(s.substr(0, colon)) == 0)
      return EFI_NOT_FOUND;
    const u64 volume_path = d.volumes[s.substr(0, colon)];
    const std::string file = s.substr(colon + 1);
    // A device path node's length covers its 4-byte header, here plus the UTF-16 name and
    // terminator. A 7-character name gives 4 + 16 = 20. The field is 16 bits wide.
    const u16 node_length = static_cast<u16>(4 + (file.size() + 1) * 2);
    // The volume's own path (one vendor node, 20 bytes), the file node, the end.
    u8 *p = static_cast<u8 *>(fw.firmware_alloc(20 + node_length + 4, 8));
    // Copies the vendor node that add_volume wrote but not the end node after it, so that the path
    // continues with the file node.
    std::memcpy(p, reinterpret_cast<const void *>(volume_path), 20);
    // Taken from the fake, so a test can have a different kind of node returned in the file node's
    // place.
    p[20] = d.node_type;
    p[21] = d.node_sub_type;
    std::memcpy(p + 22, &node_length, 2);
    // Writes only the low byte of each character. The high bytes and the terminator are left as
    // firmware_alloc delivered them and have to be zero.
    for (size_t i = 0; i < file.size(); i++)
      p[24 + 2 * i] = static_cast<u8>(file[i]);
    u8 *end = p + 20 + node_length;
    end[0] = EFI_DEV_END_PATH;
    end[1] = EFI_DEV_END_ENTIRE;
    end[2] = 4;
    result = p;
    return EFI_SUCCESS;
  });
  return result;
}

// ---- memory attributes

efi_status_t EFIAPI memattr_record(bool set, efi_physical_addr_t base, efi_u64_t length,
                                   efi_u64_t attributes) {
  fake_efi_memory_attribute &m = current(memattr_now, "memory attribute protocol");
  // Both operations share this body but are served under separate names, so a test can fail or
  // hook one without the other. Calls are only recorded and no page protection changes.
  return fake_efi::current().serve(set ? "SetMemoryAttributes" : "ClearMemoryAttributes",
                                   {base, length, attributes}, [&] {
                                     m.calls.push_back({set, base, length, attributes});
                                     return EFI_SUCCESS;
                                   });
}
efi_status_t EFIAPI memattr_set(void *, efi_physical_addr_t base, efi_u64_t length, efi_u64_t attributes) {
  return memattr_record(true, base, length, attributes);
}
efi_status_t EFIAPI memattr_clear(void *, efi_physical_addr_t base, efi_u64_t length, efi_u64_t attributes) {
  return memattr_record(false, base, length, attributes);
}

// ---- DXE services

efi_status_t EFIAPI dxe_get_descriptor(efi_physical_addr_t base, void *out) {
  fake_efi_dxe_services &d = current(dxe_now, "DXE services");
  fake_efi &fw = fake_efi::current();
  return fw.serve("GetMemorySpaceDescriptor", {base}, [&]() -> efi_status_t {
    for (const auto &desc : d.descriptors) {
      // Comparing the offset with the length avoids computing the end, which would wrap for a
      // range reaching the top of the address space. For base 0x1000 and length 0x1000, address
      // 0x1fff matches and 0x2000 does not. If descriptors overlap, the first one wins.
      if (base < desc.base || base - desc.base >= desc.length)
        continue;
      // The caller's buffer has the layout of its own width, so the answer must be built in the
      // matching structure. Value initialization zeroes the fields the fake does not model.
      if (fw.is_64bit()) {
        efi_gcd_memory_space_desc_64_t g{};
        g.base_address = desc.base;
        g.length = desc.length;
        g.attributes = desc.attributes;
        g.gcd_memory_type = static_cast<efi_gcd_memory_type>(desc.type);
        std::memcpy(out, &g, sizeof g);
      } else {
        efi_gcd_memory_space_desc_32_t g{};
        g.base_address = desc.base;
        g.length = desc.length;
        g.attributes = desc.attributes;
        g.gcd_memory_type = static_cast<efi_gcd_memory_type>(desc.type);
        std::memcpy(out, &g, sizeof g);
      }
      return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
  });
}

efi_status_t EFIAPI dxe_set_attributes(efi_physical_addr_t base, efi_u64_t length, efi_u64_t attributes) {
  fake_efi_dxe_services &d = current(dxe_now, "DXE services");
  return fake_efi::current().serve("SetMemorySpaceAttributes", {base, length, attributes}, [&] {
    // The descriptors are not updated, so a later GetMemorySpaceDescriptor still reports the old
    // attributes.
    d.calls.push_back({base, length, attributes});
    return EFI_SUCCESS;
  });
}

// Constructors call this before touching the firmware, so a rejected second fake installs nothing.
// Its destructor does not run either, which leaves the first fake registered.
template <typename T>
void claim(T *&slot, T *self) {
  if (slot != nullptr)
    throw std::logic_error("a second fake of the same protocol");
  slot = self;
}

}  // namespace

void fake_efi_put_member(fake_efi &fw, void *record, size_t off64, size_t off32, u64 value) {
  if (fw.is_64bit()) {
    std::memcpy(static_cast<u8 *>(record) + off64, &value, 8);
  } else {
    // Must come before the cast, which would silently drop the upper half of a value above 4 GiB.
    fake_efi_check_fits_32(value, "a protocol member");
    const u32 v = static_cast<u32>(value);
    std::memcpy(static_cast<u8 *>(record) + off32, &v, 4);
  }
}

fake_efi_rng::fake_efi_rng(fake_efi &fw) {
  claim(rng_now, this);
  // The 64-bit size serves both widths, since pointer members only get smaller in the 32-bit
  // layout.
  void *p = fw.firmware_alloc(sizeof(efi_rng_protocol_64_t), 16);
  fake_efi_put_member(fw, p, offsetof(efi_rng_protocol_64_t, get_rng), offsetof(efi_rng_protocol_32_t, get_rng),
                      fw.entry<&rng_get>());
  interface = reinterpret_cast<uintptr_t>(p);
  fw.install_protocol(fw.new_handle(), EFI_RNG_PROTOCOL_GUID, interface);
}
fake_efi_rng::~fake_efi_rng() { rng_now = nullptr; }

fake_efi_measurement::fake_efi_measurement(fake_efi &fw, kind k) : which(k) {
  claim(measure_now, this);
  // Both kinds are built on the TCG2 layout. This relies on hash_log_extend_event and
  // get_event_log having the same offsets in the confidential-computing protocol, and on the TCG2
  // record being large enough to hold map_pcr_to_mr_index.
  void *p = fw.firmware_alloc(sizeof(efi_tcg2_protocol_64_t), 16);
  fake_efi_put_member(fw, p, offsetof(efi_tcg2_protocol_64_t, hash_log_extend_event),
                      offsetof(efi_tcg2_protocol_32_t, hash_log_extend_event), fw.entry<&measure_hash>());
  fake_efi_put_member(fw, p, offsetof(efi_tcg2_protocol_64_t, get_event_log),
                      offsetof(efi_tcg2_protocol_32_t, get_event_log), fw.entry<&measure_get_log>());
  // Written for cc only, because a TCG2 record has a different member at this offset.
  if (k == kind::cc)
    fake_efi_put_member(fw, p, offsetof(efi_cc_measurement_protocol_64_t, map_pcr_to_mr_index),
                        offsetof(efi_cc_measurement_protocol_32_t, map_pcr_to_mr_index), fw.entry<&measure_map_pcr>());
  interface = reinterpret_cast<uintptr_t>(p);
  fw.install_protocol(fw.new_handle(), k == kind::tcg2 ? EFI_TCG2_PROTOCOL_GUID : EFI_CC_MEASUREMENT_PROTOCOL_GUID,
                      interface);
}
fake_efi_measurement::~fake_efi_measurement() { measure_now = nullptr; }

fake_efi_load_file2::fake_efi_load_file2(fake_efi &fw, const void *device_path, size_t path_size,
                                         std::vector<u8> bytes)
    : data(std::move(bytes)) {
  claim(lf2_now, this);
  handle = fw.new_handle();
  void *path = fw.firmware_alloc(path_size, 8);
  // Copied into firmware memory, so the caller's path need only last until the constructor
  // returns. It goes on the same handle as LoadFile2, which lets a search by device path arrive at
  // the protocol.
  std::memcpy(path, device_path, path_size);
  fw.install_protocol(handle, EFI_DEVICE_PATH_PROTOCOL_GUID, reinterpret_cast<uintptr_t>(path));
  void *p = fw.firmware_alloc(sizeof(efi_load_file2_protocol_64_t), 16);
  // The load function is the protocol's first member, so its offset is 0 in both widths.
  fake_efi_put_member(fw, p, 0, 0, fw.entry<&lf2_load>());
  interface = reinterpret_cast<uintptr_t>(p);
  fw.install_protocol(handle, EFI_LOAD_FILE2_PROTOCOL_GUID, interface);
}
fake_efi_load_file2::~fake_efi_load_file2() { lf2_now = nullptr; }

fake_efi_file_system::fake_efi_file_system(fake_efi &fw, bool as_image_device) {
  claim(fs_now, this);
  handle = fw.new_handle();
  void *p = fw.firmware_alloc(sizeof(efi_simple_file_system_protocol_64_t), 16);
  fake_efi_put_member(fw, p, offsetof(efi_simple_file_system_protocol_64_t, open_volume),
                      offsetof(efi_simple_file_system_protocol_32_t, open_volume), fw.entry<&fs_open_volume>());
  interface = reinterpret_cast<uintptr_t>(p);
  fw.install_protocol(handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, interface);
  // Redirects the loaded image's device handle here, so code that looks for files on the volume it
  // was started from finds this file system. With false, the firmware's own value stays.
  if (as_image_device) {
    void *li = reinterpret_cast<void *>(fw.loaded_image());
    fake_efi_put_member(fw, li, offsetof(efi_loaded_image_protocol_64_t, device_handle),
                        offsetof(efi_loaded_image_protocol_32_t, device_handle), handle);
  }
}
fake_efi_file_system::~fake_efi_file_system() {
  fs_now = nullptr;
  // The map outlives the fake, so handles a test left open are dropped here and cannot be used
  // with the next file system.
  files_open().clear();
}

fake_efi_device_path_from_text::fake_efi_device_path_from_text(fake_efi &fw) {
  claim(dpft_now, this);
  void *p = fw.firmware_alloc(sizeof(efi_device_path_from_text_protocol_64_t), 16);
  fake_efi_put_member(fw, p, offsetof(efi_device_path_from_text_protocol_64_t, convert_text_to_device_path),
                      offsetof(efi_device_path_from_text_protocol_32_t, convert_text_to_device_path),
                      fw.entry<&dpft_convert_path>());
  interface = reinterpret_cast<uintptr_t>(p);
  fw.install_protocol(fw.new_handle(), EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, interface);
}
fake_efi_device_path_from_text::~fake_efi_device_path_from_text() { dpft_now = nullptr; }

void fake_efi_device_path_from_text::add_volume(const std::string &prefix, fake_efi_file_system &fs) {
  fake_efi &fw = fake_efi::current();
  // One hardware vendor node naming the volume, then the end node.
  u8 *p = static_cast<u8 *>(fw.firmware_alloc(24, 8));
  // A hardware vendor node is a 4-byte header and a 16-byte GUID, hence length 20.
  // dpft_convert_path copies exactly these 20 bytes.
  p[0] = 1;
  p[1] = 4;
  p[2] = 20;
  // The handle fills the start of the GUID field, so different handles get different paths.
  std::memcpy(p + 4, &fs.handle, sizeof fs.handle);
  p[20] = EFI_DEV_END_PATH;
  p[21] = EFI_DEV_END_ENTIRE;
  p[22] = 4;
  // Installed on the file system's own handle, so a converted path can be resolved back to this
  // volume.
  fw.install_protocol(fs.handle, EFI_DEVICE_PATH_PROTOCOL_GUID, reinterpret_cast<uintptr_t>(p));
  volumes[prefix] = reinterpret_cast<uintptr_t>(p);
}

fake_efi_memory_attribute::fake_efi_memory_attribute(fake_efi &fw) {
  claim(memattr_now, this);
  void *p = fw.firmware_alloc(sizeof(efi_memory_attribute_protocol_64_t), 16);
  fake_efi_put_member(fw, p, offsetof(efi_memory_attribute_protocol_64_t, set_memory_attributes),
                      offsetof(efi_memory_attribute_protocol_32_t, set_memory_attributes), fw.entry<&memattr_set>());
  fake_efi_put_member(fw, p, offsetof(efi_memory_attribute_protocol_64_t, clear_memory_attributes),
                      offsetof(efi_memory_attribute_protocol_32_t, clear_memory_attributes),
                      fw.entry<&memattr_clear>());
  interface = reinterpret_cast<uintptr_t>(p);
  fw.install_protocol(fw.new_handle(), EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, interface);
}
fake_efi_memory_attribute::~fake_efi_memory_attribute() { memattr_now = nullptr; }

fake_efi_dxe_services::fake_efi_dxe_services(fake_efi &fw, bool publish) {
  claim(dxe_now, this);
  void *p = fw.firmware_alloc(sizeof(efi_dxe_services_table_64_t), 16);
  // The signature is the first field of the table header, where a caller can check it before using
  // the table.
  const u64 signature = EFI_DXE_SERVICES_TABLE_SIGNATURE;
  std::memcpy(p, &signature, sizeof signature);
  fake_efi_put_member(fw, p, offsetof(efi_dxe_services_table_64_t, get_memory_space_descriptor),
                      offsetof(efi_dxe_services_table_32_t, get_memory_space_descriptor),
                      fw.entry<&dxe_get_descriptor>());
  fake_efi_put_member(fw, p, offsetof(efi_dxe_services_table_64_t, set_memory_space_attributes),
                      offsetof(efi_dxe_services_table_32_t, set_memory_space_attributes),
                      fw.entry<&dxe_set_attributes>());
  table = reinterpret_cast<uintptr_t>(p);
  // When not published, the table is still built and reachable through table, but a search of the
  // configuration tables does not find it.
  if (publish)
    fw.add_config_table(EFI_DXE_SERVICES_TABLE_GUID, table);
}
fake_efi_dxe_services::~fake_efi_dxe_services() { dxe_now = nullptr; }

}  // namespace orvex::test
