/*
 * Places an ELF note holding the kernel's release in the section .note.Orvex, filled in at compile
 * time so that it can be read from the image without running it.
 */
#include "kernel/release.h"
#include "orvex/round.h"

using namespace orvex;
using namespace orvex::kernel;

namespace {

constexpr u32 note_field_align = 4;

// An ELF note: name and descriptor each padded to 4 bytes.
struct release_note {
  // Both sizes count the terminating zero but not the padding: "Orvex" gives 6, in a name field of
  // 8 bytes.
  u32 namesz;
  u32 descsz;
  u32 type;
  char name[round_up(sizeof(kernel_note_owner), note_field_align)];
  char desc[round_up(sizeof(kernel_release), note_field_align)];
};

constexpr release_note make_note() {
  // The empty braces zero both arrays, and with them the padding.
  release_note note{sizeof(kernel_note_owner), sizeof(kernel_release), kernel_note_type_release, {}, {}};
  for (u32 i = 0; i < sizeof(kernel_note_owner); ++i) note.name[i] = kernel_note_owner[i];
  for (u32 i = 0; i < sizeof(kernel_release); ++i) note.desc[i] = kernel_release[i];
  return note;
}

__attribute__((section(".note.Orvex"), used, aligned(4))) const release_note kernel_release_note = make_note();

}  // namespace
