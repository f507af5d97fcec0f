// The Secure Boot state from the firmware's variables, in both widths.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "drivers/firmware/efi/stub/secure_boot.h"
#include "orvex/efi/runtime_services.h"
#include "orvex/efi/variables.h"
#include "tests/unit/efi_road/road_fixture.h"

namespace orvex {
namespace {

using test::fake_efi_width;

constexpr u32 volatile_attrs = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// The non-volatile bit is the sole difference between the two sets, and the loader state rows in
// the truth table turn on it.
constexpr u32 stored_attrs = volatile_attrs | EFI_VARIABLE_NON_VOLATILE;
constexpr char enabled_text[] = "EFI stub: UEFI Secure Boot is enabled.\n";
constexpr char unknown_text[] = "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\n";

// Rows that give just the data get a stored variable; the loader state rows name their attributes
// explicitly.
struct variable {
  std::vector<u8> data;
  u32 attributes = stored_attrs;
};

// An empty optional means that the variable does not exist, which is a different case from one
// that holds 0.
struct row {
  const char *what;
  std::optional<variable> secure_boot, setup_mode, loader_state;
  u8 want;
  const char *console;
};

class EfiSecureBoot : public test::RoadTest {
 protected:
  // Starts from 0xff, which no test expects, so a query that does not finish cannot match by
  // chance.
  u8 query() {
    static u8 mode;
    mode = 0xff;
    fw.run([] { mode = efi_query_secureboot_mode(); });
    return mode;
  }
};

TEST_P(EfiSecureBoot, TruthTable) {
  // In the want column 1 is unknown, 2 disabled and 3 enabled. The loader state turns an enforced
  // result into disabled just when it is a single byte of 1 and volatile; a stored, zero or
  // two-byte one is ignored. A SecureBoot variable of the wrong size is treated more strictly and
  // makes the whole answer unknown.
  const row rows[] = {
      {"no SecureBoot", {}, {}, {}, 2, ""},
      {"SecureBoot of two bytes", variable{{1, 0}}, variable{{0}}, {}, 1, unknown_text},
      {"SecureBoot off", variable{{0}}, variable{{0}}, {}, 2, ""},
      {"setup mode", variable{{1}}, variable{{1}}, {}, 2, ""},
      {"no SetupMode counts as user mode", variable{{1}}, {}, {}, 3, enabled_text},
      {"enforced", variable{{1}}, variable{{0}}, {}, 3, enabled_text},
      {"any non-zero SecureBoot is on", variable{{0x80}}, variable{{0}}, {}, 3, enabled_text},
      {"volatile loader state 1", variable{{1}}, variable{{0}}, variable{{1}, volatile_attrs}, 2, ""},
      {"stored loader state 1", variable{{1}}, variable{{0}}, variable{{1}, stored_attrs}, 3, enabled_text},
      {"volatile loader state 0", variable{{1}}, variable{{0}}, variable{{0}, volatile_attrs}, 3, enabled_text},
      {"loader state of two bytes", variable{{1}}, variable{{0}}, variable{{1, 1}, volatile_attrs}, 3,
       enabled_text},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    fw.clear_console();
    auto put = [&](const char16_t *name, const efi_guid_t &guid, const std::optional<variable> &v) {
      // The same fake firmware serves every row, so a variable left from the row before would
      // otherwise stand in for one that this row says is absent.
      fw.remove_variable(name, guid);
      if (v)
        fw.set_variable(name, guid, v->attributes, v->data);
    };
    put(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, r.secure_boot);
    put(u"SetupMode", EFI_GLOBAL_VARIABLE_GUID, r.setup_mode);
    put(u"MokSBStateRT", EFI_LOADER_SB_STATE_GUID, r.loader_state);
    EXPECT_EQ(query(), r.want);
    EXPECT_EQ(fw.console_text(), r.console);
  }
}

TEST_P(EfiSecureBoot, OtherReadFailureIsUnknown) {
  fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, stored_attrs, {1});
  // The first variable read is SecureBoot. Its failure differs from the variable being absent,
  // which counts as disabled and prints nothing.
  fw.fail_call("GetVariable", 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(query(), efi_secureboot_mode_unknown);
  EXPECT_EQ(fw.console_text(), unknown_text);
  EXPECT_EQ(fw.calls("GetVariable"), 1) << "nothing more is read once the state is unknown";
}

// A failed SetupMode read must not count as setup mode, nor block the answer.
TEST_P(EfiSecureBoot, SetupModeStatusIsNotExamined) {
  fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, stored_attrs, {1});
  fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE_GUID, stored_attrs, {1});
  // The second read is SetupMode. Its stored value of 1 would give disabled if it were read, so
  // the enabled result shows that the failed read fell back to user mode.
  fw.fail_call("GetVariable", 2, EFI_DEVICE_ERROR);
  EXPECT_EQ(query(), efi_secureboot_mode_enabled);
}

TEST_P(EfiSecureBoot, ReadVariableReportsTheSizeBothWays) {
  fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE_GUID, volatile_attrs, {7, 8, 9});
  static efi_status_t status;
  static u64 size;
  static u32 attributes;
  static u8 data[4];
  fw.run([] {
    static const efi_char16_t name[] = {'S', 'e', 't', 'u', 'p', 'M', 'o', 'd', 'e', 0};
    // One byte of room for a three-byte variable: the call fails and size comes back as the 3
    // bytes needed. Passing no attributes pointer is allowed.
    size = 1;
    status = efi_read_variable(name, &EFI_GLOBAL_VARIABLE_GUID, nullptr, &size, data);
  });
  EXPECT_EQ(status, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 3u);
  fw.run([] {
    static const efi_char16_t name[] = {'S', 'e', 't', 'u', 'p', 'M', 'o', 'd', 'e', 0};
    // On success size changes from the buffer's capacity, 4, to the variable's real length, 3. It
    // has to be set again before each call because the call overwrites it.
    size = sizeof data;
    status = efi_read_variable(name, &EFI_GLOBAL_VARIABLE_GUID, &attributes, &size, data);
  });
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(attributes, volatile_attrs);
  EXPECT_EQ(data[2], 9);
}

INSTANTIATE_TEST_SUITE_P(Widths, EfiSecureBoot, testing::Values(fake_efi_width::x64, fake_efi_width::ia32),
                         testing::PrintToStringParamName());

}  // namespace
}  // namespace orvex
