#pragma once
// The PE/COFF records of the image file as UEFI firmware reads them: the DOS
// header, the COFF file header, the PE32+ optional header with its data
// directories, the section table, and the .compat record that names the
// 32-bit entry. Little-endian, packed where the format is unaligned.
#include <stddef.h>

#include "orvex/types.h"

namespace orvex {

struct dos_header {
  u16 e_magic;  // "MZ"
  u8 unused[0x36];
  u32 marker;    // fixed marker value at 0x38
  u32 e_lfanew;  // file offset of the PE signature
};
static_assert(sizeof(dos_header) == 0x40);
static_assert(offsetof(dos_header, marker) == 0x38);
static_assert(offsetof(dos_header, e_lfanew) == 0x3C);

inline constexpr u16 dos_magic = 0x5A4D;  // "MZ"
inline constexpr u32 dos_marker_value = 0x8182'23CD;
inline constexpr u32 pe_signature = 0x0000'4550;  // "PE\0\0"

struct coff_file_header {
  u16 Machine;
  u16 NumberOfSections;
  u32 TimeDateStamp;
  u32 PointerToSymbolTable;
  u32 NumberOfSymbols;
  u16 SizeOfOptionalHeader;
  u16 Characteristics;
};
static_assert(sizeof(coff_file_header) == 20);

inline constexpr u16 coff_machine_x86_64 = 0x8664;
inline constexpr u16 coff_machine_i386 = 0x014C;
// executable image, line numbers stripped, debug information stripped
inline constexpr u16 coff_characteristics_image = 0x0206;

struct pe_data_directory {
  u32 VirtualAddress;
  u32 Size;
};
static_assert(sizeof(pe_data_directory) == 8);

inline constexpr u32 pe_directory_count = 6;
inline constexpr u32 pe_directory_certificate = 4;  // holds a file offset, not an RVA

struct pe32plus_optional_header {
  u16 Magic;
  u8 MajorLinkerVersion;
  u8 MinorLinkerVersion;
  u32 SizeOfCode;
  u32 SizeOfInitializedData;
  u32 SizeOfUninitializedData;
  u32 AddressOfEntryPoint;
  u32 BaseOfCode;
  u64 ImageBase;
  u32 SectionAlignment;
  u32 FileAlignment;
  u16 MajorOperatingSystemVersion;
  u16 MinorOperatingSystemVersion;
  u16 MajorImageVersion;
  u16 MinorImageVersion;
  u16 MajorSubsystemVersion;
  u16 MinorSubsystemVersion;
  u32 Win32VersionValue;
  u32 SizeOfImage;
  u32 SizeOfHeaders;
  u32 CheckSum;
  u16 Subsystem;
  u16 DllCharacteristics;
  u64 SizeOfStackReserve;
  u64 SizeOfStackCommit;
  u64 SizeOfHeapReserve;
  u64 SizeOfHeapCommit;
  u32 LoaderFlags;
  u32 NumberOfRvaAndSizes;
  pe_data_directory DataDirectory[pe_directory_count];
};
static_assert(sizeof(pe32plus_optional_header) == 0xA0);
static_assert(offsetof(pe32plus_optional_header, AddressOfEntryPoint) == 0x10);
static_assert(offsetof(pe32plus_optional_header, CheckSum) == 0x40);
static_assert(offsetof(pe32plus_optional_header, DataDirectory) == 0x70);

inline constexpr u16 pe32plus_magic = 0x020B;
inline constexpr u16 pe_subsystem_efi_application = 10;
inline constexpr u16 pe_dll_nx_compatible = 0x0100;

struct pe_section_header {
  char Name[8];
  u32 VirtualSize;
  u32 VirtualAddress;
  u32 SizeOfRawData;
  u32 PointerToRawData;
  u32 PointerToRelocations;
  u32 PointerToLinenumbers;
  u16 NumberOfRelocations;
  u16 NumberOfLinenumbers;
  u32 Characteristics;
};
static_assert(sizeof(pe_section_header) == 40);

inline constexpr u32 pe_section_initialised_data = 0x0000'0040;
inline constexpr u32 pe_section_code = 0x0000'0020;
inline constexpr u32 pe_section_discardable = 0x0200'0000;
inline constexpr u32 pe_section_execute = 0x2000'0000;
inline constexpr u32 pe_section_read = 0x4000'0000;
inline constexpr u32 pe_section_write = 0x8000'0000;

// The image's file layout: headers, the boot-protocol header and the start
// of the real-mode code share the first page.
inline constexpr u32 pe_header_offset = 0x40;
inline constexpr u32 pe_optional_header_offset = pe_header_offset + 4 + sizeof(coff_file_header);  // 0x58
inline constexpr u32 pe_section_table_offset = pe_optional_header_offset + sizeof(pe32plus_optional_header);  // 0xF8
inline constexpr u32 pe_section_count = 4;
inline constexpr u32 pe_certificate_directory_offset =
    pe_optional_header_offset + offsetof(pe32plus_optional_header, DataDirectory) +
    pe_directory_certificate * sizeof(pe_data_directory);  // 0xE8
inline constexpr u32 pe_checksum_offset = pe_optional_header_offset + offsetof(pe32plus_optional_header, CheckSum);
inline constexpr u32 pe_file_alignment = 0x200;
inline constexpr u32 pe_section_alignment = 0x1000;
inline constexpr u32 pe_size_of_headers = 0x1000;
static_assert(pe_certificate_directory_offset == 0xE8);
static_assert(pe_section_table_offset + pe_section_count * sizeof(pe_section_header) == 0x198);

// The record at the start of .compat naming the 32-bit PE entry; a 0 byte
// after the last record ends the list.
struct __attribute__((packed)) pe_compat_entry {
  u8 record_version;
  u8 record_length;
  u16 machine_type;
  u32 entry_rva;
};
static_assert(sizeof(pe_compat_entry) == 8);
inline constexpr u8 pe_compat_record_version = 1;

}  // namespace orvex
