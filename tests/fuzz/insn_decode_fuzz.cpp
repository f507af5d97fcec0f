// insn_decode on arbitrary bytes. The first byte picks the mode; the rest is
// the instruction buffer, exactly as long as the input so that a read past it
// is caught. Checks what every decode must keep: the error values, a length
// that is the sum of the parts and never more than the buffer or 15 bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "boot/coco/insn/insn.h"
#include "orvex/errno.h"

using namespace orvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  insn_mode mode = static_cast<insn_mode>(data[0] % INSN_NUM_MODES);
  std::vector<u8> buf(data + 1, data + size);
  insn i;
  int r = insn_decode(&i, buf.data(), static_cast<int>(buf.size()), mode);
  if (r != 0 && r != -err::inval && r != -err::nodata) abort();
  if (i.next_byte < i.kaddr || i.next_byte > i.end_kaddr || i.end_kaddr - i.kaddr > max_insn_size) abort();
  if (r != 0) return 0;
  int parts = i.emulate_prefix_size + i.prefixes.nbytes + i.rex_prefix.nbytes + i.vex_prefix.nbytes +
              i.opcode.nbytes + i.modrm.nbytes + i.sib.nbytes + i.displacement.nbytes + i.immediate1.nbytes +
              i.immediate2.nbytes;
  if (i.length != parts || i.length > buf.size() || i.length > max_insn_size || i.length == 0) abort();
  if (i.opnd_bytes != 2 && i.opnd_bytes != 4 && i.opnd_bytes != 8) abort();
  if (i.addr_bytes != 2 && i.addr_bytes != 4 && i.addr_bytes != 8) abort();
  // Decoding the same bytes again through the staged routines gives the same length.
  insn j;
  insn_init(&j, buf.data(), static_cast<int>(buf.size()), mode != INSN_MODE_32);
  if (insn_get_length(&j) != 0 || j.length != i.length) abort();
  return 0;
}
