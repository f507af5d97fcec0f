// The stub's own command-line options: every option word, the order rules,
// the 2047-byte window and the one failure.
#include "drivers/firmware/efi/stub/options.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "drivers/firmware/efi/stub/printk.h"
#include "tests/support/fake_efi.h"

namespace orvex {
namespace {

using test::fake_efi;
using test::fake_efi_config;
using test::fake_efi_width;

// Feeds command lines to efi_parse_stub_options and compares the global option variables with an
// expected state. The parser reports through globals, so current() snapshots them into this struct
// and reset() puts them back between cases. The defaulted comparison covers the whole struct,
// which means a case also fails when an option it does not mention has changed. The fixture's
// parse() runs the call inside the fake firmware and checks that the input text is untouched. A
// new option needs a field here, an entry in current() and one in the output operator.
struct option_state {
  u8 nokaslr = 0;
  s32 log_level = efi_log_level_default;
  u8 noinitrd = 0;
  u8 no5lvl = 0;
  // Three states: 1 for on, -1 for off, and 0 when the command line did not decide.
  s32 mem_encrypt = 0;
  u8 nochunk = 0;
  u8 nosoftreserve = 0;
  u8 disable_pci_dma = 0;
  bool operator==(const option_state &) const = default;
};

option_state current() {
  // Initializers are matched by position, so they must follow the field order of option_state; two
  // swapped u8 flags would still compile.
  return {efi_opt_nokaslr,     efi_log_level,   efi_opt_noinitrd,      efi_opt_no5lvl,
          efi_opt_mem_encrypt, efi_opt_nochunk, efi_opt_nosoftreserve, efi_opt_disable_pci_dma};
}

// Two calls are needed because the log level is kept with the printing code, apart from the other
// options.
void reset() {
  efi_stub_options_reset();
  efi_printk_reset();
}

std::ostream &operator<<(std::ostream &os, const option_state &s) {
  // The unary plus promotes u8 to int; without it the stream would write the flags as raw
  // characters.
  return os << "nokaslr=" << +s.nokaslr << " log=" << s.log_level << " noinitrd=" << +s.noinitrd
            << " no5lvl=" << +s.no5lvl << " mem_encrypt=" << s.mem_encrypt
            << " nochunk=" << +s.nochunk << " nosoftreserve=" << +s.nosoftreserve
            << " pci_dma=" << +s.disable_pci_dma;
}

class EfiOptions : public testing::TestWithParam<fake_efi_width> {
 protected:
  EfiOptions() { reset(); }
  // The globals outlive the fixture, so they are restored for whatever test runs next in the same
  // process.
  ~EfiOptions() override { reset(); }

  // The text plus its NUL must fit the 8192-byte buffer.
  efi_status_t parse(const std::string &text) {
    static char buffer[8192];
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    efi_status_t status = EFI_UNSUPPORTED;
    fw.run([&] { status = efi_parse_stub_options(buffer); });
    EXPECT_EQ(std::string(buffer), text) << "the command line itself must not change";
    return status;
  }

  fake_efi fw{fake_efi_config{.width = GetParam()}};
};

// Builds an expected state from the defaults plus one edit, so a case names only what differs. The
// parameter is a plain function pointer, which accepts lambdas without captures.
option_state with(void (*edit)(option_state &)) {
  option_state s;
  edit(s);
  return s;
}

// Names must match whole, and a bare "--" ends the scan while "--=x" does not. Each "efi=" list
// sets nochunk afresh, so "efi=nochunk efi=debug" leaves it 0, but the PCI DMA flag persists
// across lists. Within one list no_disable_early_pci_dma wins in either order; across two lists
// the later one decides. "quiet" and "efi=debug" share the log level, and the last one stands.
TEST_P(EfiOptions, EveryOptionWord) {
  struct {
    const char *cmdline;
    option_state expected;
  } cases[] = {
      {"", {}},
      {"  \t ", {}},
      {"nokaslr", with([](option_state &s) { s.nokaslr = 1; })},
      {"nokaslr=0", with([](option_state &s) { s.nokaslr = 1; })},
      {"\"nokaslr\"", with([](option_state &s) { s.nokaslr = 1; })},
      {"nokaslrx nokasl", {}},
      {"quiet", with([](option_state &s) { s.log_level = efi_log_level_quiet; })},
      {"noinitrd no5lvl", with([](option_state &s) { s.noinitrd = s.no5lvl = 1; })},
      {"-- nokaslr", {}},
      {"--=x nokaslr", with([](option_state &s) { s.nokaslr = 1; })},
      {"noinitrd -- nokaslr quiet", with([](option_state &s) { s.noinitrd = 1; })},
      {"mem_encrypt=on", with([](option_state &s) { s.mem_encrypt = 1; })},
      {"mem_encrypt=off", with([](option_state &s) { s.mem_encrypt = -1; })},
      {"mem_encrypt=off,on", with([](option_state &s) { s.mem_encrypt = 1; })},
      {"mem_encrypt=auto", {}},
      {"mem_encrypt", {}},
      {"mem_encrypt=on mem_encrypt=off", with([](option_state &s) { s.mem_encrypt = -1; })},
      {"efi=nochunk", with([](option_state &s) { s.nochunk = 1; })},
      {"efi=nochunk efi=debug", with([](option_state &s) { s.log_level = efi_log_level_debug; })},
      {"efi=nochunkx,nosoftreserv", {}},
      {"efi=nosoftreserve", with([](option_state &s) { s.nosoftreserve = 1; })},
      {"efi=novamap", {}},
      {"efi", {}},
      {"efi=disable_early_pci_dma", with([](option_state &s) { s.disable_pci_dma = 1; })},
      {"efi=disable_early_pci_dma,no_disable_early_pci_dma", {}},
      {"efi=no_disable_early_pci_dma,disable_early_pci_dma", {}},
      {"efi=no_disable_early_pci_dma efi=disable_early_pci_dma",
       with([](option_state &s) { s.disable_pci_dma = 1; })},
      {"efi=disable_early_pci_dma efi=nochunk", with([](option_state &s) {
         s.disable_pci_dma = 1;  // only ever set or cleared by its own items
         s.nochunk = 1;
       })},
      {"quiet efi=debug", with([](option_state &s) { s.log_level = efi_log_level_debug; })},
      {"efi=debug quiet", with([](option_state &s) { s.log_level = efi_log_level_quiet; })},
      {"root=/dev/sda console=ttyS0 nokaslr", with([](option_state &s) { s.nokaslr = 1; })},
  };
  for (const auto &c : cases) {
    reset();
    EXPECT_EQ(parse(c.cmdline), EFI_SUCCESS) << c.cmdline;
    EXPECT_EQ(current(), c.expected) << c.cmdline;
  }
  // The parser works on a pool copy of the text; none may be left after all the cases.
  EXPECT_EQ(fw.outstanding_pool_blocks(), 0u);
  for (const auto &call : fw.calls_of("AllocatePool"))
    EXPECT_EQ(call.args[0], EfiLoaderData);
}

TEST_P(EfiOptions, NullCommandLineAllocatesNothing) {
  efi_status_t status = EFI_UNSUPPORTED;
  fw.run([&] { status = efi_parse_stub_options(nullptr); });
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(current(), option_state{});
  EXPECT_EQ(fw.calls("AllocatePool"), 0);
}

TEST_P(EfiOptions, OnlyTheFirst2047BytesAreRead) {
  // 2039 filler bytes plus the 8 bytes of " nokaslr" make exactly 2047. One more blank pushes the
  // final "r" out of the window.
  const std::string pad(2047 - 8, 'x');
  parse(pad + " nokaslr");  // ends on byte 2047
  EXPECT_EQ(efi_opt_nokaslr, 1);
  // 2047 bytes of text and a terminating NUL.
  EXPECT_EQ(fw.calls_of("AllocatePool").at(0).args[1], 2048u);
  reset();
  parse(pad + "  nokaslr");  // cut to "nokasl"
  EXPECT_EQ(efi_opt_nokaslr, 0);
  reset();
  parse(std::string(2047, ' ') + "nokaslr");
  EXPECT_EQ(efi_opt_nokaslr, 0);
}

TEST_P(EfiOptions, FailedCopyChangesNothing) {
  fw.fail_call("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
  // The copy is made before any option is applied, so a failure leaves even "quiet" without
  // effect.
  EXPECT_EQ(parse("nokaslr quiet efi=debug"), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(current(), option_state{});
}

TEST_P(EfiOptions, SoftReserveFollowsNosoftreserve) {
  EXPECT_TRUE(efi_soft_reserve_allowed());
  parse("efi=nosoftreserve");
  EXPECT_FALSE(efi_soft_reserve_allowed());
  // There is deliberately no reset() before this call: the flag must be cleared by the parser
  // itself.
  parse("efi=debug");  // a later "efi" list without the item clears it
  EXPECT_TRUE(efi_soft_reserve_allowed());
}

INSTANTIATE_TEST_SUITE_P(Widths, EfiOptions,
                         testing::Values(fake_efi_width::x64, fake_efi_width::ia32),
                         [](const auto &info) {
                           return info.param == fake_efi_width::x64 ? "x64" : "ia32";
                         });

}  // namespace
}  // namespace orvex
