// The stand-in firmware's own contracts that stub tests rely on.
#include "tests/support/fake_efi.h"

#include <gtest/gtest.h>

#include "drivers/firmware/efi/stub/efi_call.h"

namespace orvex {
namespace {

using test::fake_efi;
using test::fake_efi_config;
using test::fake_efi_end;
using test::fake_efi_width;

TEST(FakeEfi, ExitComesBackToRunWithoutReturningThroughTheCaller) {
  for (fake_efi_width width : {fake_efi_width::x64, fake_efi_width::ia32}) {
    fake_efi fw(fake_efi_config{.width = width});
    bool after_exit = false;
    // Exit must not return to its caller, so the fake abandons the rest of the body and run itself
    // returns. after_exit staying false proves that the statement behind the call was skipped.
    const auto outcome = fw.run([&] {
      // The status is passed unfolded. As a UINTN argument it takes one 32-bit slot, so on IA-32
      // 0x8000'0000'0000'0001 arrives as 1; efi_fold_status_32 would have made it 0x8000'0001.
      efi_bs_call(exit, efi_pointer(fw.image_handle()), EFI_LOAD_ERROR, 0ul, nullptr);
      after_exit = true;
    });
    EXPECT_FALSE(after_exit);
    EXPECT_EQ(outcome.end, fake_efi_end::exited);
    // 32-bit firmware sees only the low half; the stub folds before calling.
    EXPECT_EQ(outcome.exit_status, width == fake_efi_width::x64 ? EFI_LOAD_ERROR : 1u);
    // The fake stays usable after the jump.
    EXPECT_EQ(fw.run([] {}).end, fake_efi_end::returned);
  }
}

TEST(FakeEfi, MapKeyChangesWithTheMapAndGuardsExitBootServices) {
  fake_efi fw;
  // Taken before the pool allocation, which changes the memory map and so makes this key stale.
  const u64 key = fw.map_key();
  fw.run([&] {
    void *p = nullptr;
    ASSERT_EQ(efi_bs_call(allocate_pool, EfiLoaderData, 100ul, &p), EFI_SUCCESS);
    EXPECT_EQ(efi_bs_call(exit_boot_services, efi_pointer(fw.image_handle()), key),
              EFI_INVALID_PARAMETER);
    // The refused attempt leaves boot services running, so a retry with the current key succeeds.
    // Nothing may allocate between reading the key and using it.
    EXPECT_EQ(efi_bs_call(exit_boot_services, efi_pointer(fw.image_handle()), fw.map_key()),
              EFI_SUCCESS);
    // Once boot services are gone the fake refuses the call and also counts it, which is the 1
    // expected from calls_after_exit.
    EXPECT_EQ(efi_bs_call(stall, 10ul), EFI_UNSUPPORTED);
  });
  EXPECT_NE(fw.map_key(), key);
  EXPECT_TRUE(fw.boot_services_exited());
  EXPECT_EQ(fw.calls_after_exit(), 1);
}

TEST(FakeEfi, HooksRunBeforeTheNthCall) {
  fake_efi fw;
  int hooked_at = 0;
  // The hook for call 2 runs before that call is counted, so fw.calls still reports 1 inside it. A
  // hook that never ran would leave hooked_at at 0.
  fw.hook_call("Stall", 2, [&] { hooked_at = fw.calls("Stall"); });
  fw.run([&] {
    for (int i = 0; i < 3; i++)
      efi_bs_call(stall, 5ul);
  });
  EXPECT_EQ(hooked_at, 1);
  // Stall takes microseconds and the clock counts units of 100 ns: 3 calls of 5 µs are 15 µs, or
  // 150 units.
  EXPECT_EQ(fw.now(), 150u);
}

TEST(FakeEfi, TimersAndKeysWakeWaitForEvent) {
  for (fake_efi_width width : {fake_efi_width::x64, fake_efi_width::ia32}) {
    fake_efi fw(fake_efi_config{.width = width});
    fw.run([&] {
      // All ones, so that on IA-32 a high half left in place would spoil the handle used in the
      // calls below.
      efi_event_t timer = reinterpret_cast<void *>(0xffff'ffff'ffff'ffff);
      ASSERT_EQ(efi_bs_call(create_event, EFI_EVT_TIMER, 0ul, nullptr, nullptr, &timer),
                EFI_SUCCESS);
      // Timer periods are in units of 100 ns, so this one fires one second from now.
      ASSERT_EQ(efi_bs_call(set_timer, timer, TimerRelative, 10'000'000ull), EFI_SUCCESS);
      const u64 key_event =
          efi_table_attr(efi_simple_text_input_protocol,
                         efi_table_attr(efi_system_table, efi_system_table, con_in), wait_for_key);
      // The firmware reads the event list as an array of its own handle width, and the call layer
      // passes the array's address without converting the elements. Hence one list per width, with
      // the key event at index 0 and the timer at index 1.
      u64 events64[2] = {key_event, reinterpret_cast<uintptr_t>(timer)};
      u32 events32[2] = {static_cast<u32>(key_event),
                         static_cast<u32>(reinterpret_cast<uintptr_t>(timer))};
      void *events = efi_is_64bit() ? static_cast<void *>(events64) : static_cast<void *>(events32);
      efi_uintn_t index = ~0ul;
      // No key is queued, so only the timer can end the wait. The fake's clock, at zero so far,
      // moves to the moment the timer is due.
      ASSERT_EQ(efi_bs_call(wait_for_event, 2ul, events, &index), EFI_SUCCESS);
      EXPECT_EQ(index, 1u);
      EXPECT_EQ(fw.now(), 10'000'000u);
      // With a key waiting, the next wait reports index 0, and read_keystroke then hands over the
      // same character.
      fw.queue_key(0, u'y');
      ASSERT_EQ(efi_bs_call(wait_for_event, 2ul, events, &index), EFI_SUCCESS);
      EXPECT_EQ(index, 0u);
      efi_input_key_t key{};
      const u64 con_in = efi_table_attr(efi_system_table, efi_system_table, con_in);
      EXPECT_EQ(efi_call_proto(efi_simple_text_input_protocol, con_in, read_keystroke, &key),
                EFI_SUCCESS);
      EXPECT_EQ(key.unicode_char, u'y');
      EXPECT_EQ(efi_bs_call(close_event, timer), EFI_SUCCESS);
    });
  }
}

TEST(FakeEfi, LocateHandleWritesHandlesInTheFirmwaresWidth) {
  fake_efi fw(fake_efi_config{.width = fake_efi_width::ia32});
  static const efi_guid_t guid = efi_guid(1, 2, 3, 4, 5);  // static: below 4 GiB
  const u64 a = fw.new_handle();
  const u64 b = fw.new_handle();
  fw.install_protocol(a, guid, 0x1000);
  fw.install_protocol(b, guid, 0x2000);
  fw.run([&] {
    efi_uintn_t size = 0;
    // A size of zero with no buffer asks how much room is needed: two handles of 4 bytes give 8.
    // The second call passes that size back unchanged.
    EXPECT_EQ(efi_bs_call(locate_handle, ByProtocol, &guid, nullptr, &size, nullptr),
              EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 8u);
    // u32 elements, because IA-32 firmware packs its handles four bytes apart; they come back in
    // the order they were created.
    u32 handles[2] = {};
    EXPECT_EQ(efi_bs_call(locate_handle, ByProtocol, &guid, nullptr, &size, handles), EFI_SUCCESS);
    EXPECT_EQ(handles[0], a);
    EXPECT_EQ(handles[1], b);
  });
}

TEST(FakeEfi, ConfigurationTablesInstallReplaceRemove) {
  for (fake_efi_width width : {fake_efi_width::x64, fake_efi_width::ia32}) {
    fake_efi fw(fake_efi_config{.width = width});
    static const efi_guid_t guid = efi_guid(9, 8, 7, 6, 5);
    fw.run([&] {
      // A null table means removal, and with no entry under this GUID there is nothing to remove.
      EXPECT_EQ(efi_bs_call(install_configuration_table, &guid, nullptr), EFI_NOT_FOUND);
      const u64 key = fw.map_key();
      EXPECT_EQ(efi_bs_call(install_configuration_table, &guid, efi_pointer(0x1000)), EFI_SUCCESS);
      EXPECT_NE(fw.map_key(), key);  // the firmware's array moved to fresh pool
      // Installing under a GUID that is already present replaces its pointer, so the list still
      // has one entry and the system table's own count agrees.
      EXPECT_EQ(efi_bs_call(install_configuration_table, &guid, efi_pointer(0x2000)), EFI_SUCCESS);
      ASSERT_EQ(fw.config_tables().size(), 1u);
      EXPECT_EQ(fw.config_tables()[0].table, 0x2000u);
      EXPECT_EQ(efi_table_attr(efi_system_table, efi_system_table, nr_tables), 1u);
      EXPECT_EQ(efi_bs_call(install_configuration_table, &guid, nullptr), EFI_SUCCESS);
      EXPECT_TRUE(fw.config_tables().empty());
    });
  }
}

TEST(FakeEfi, LeaveEndsTheBodyWithItsValue) {
  fake_efi fw(fake_efi_config{.width = fake_efi_width::ia32});
  // leave ends the body from inside, without the firmware's Exit service; run reports this as its
  // own kind of ending and passes the value through.
  const auto outcome = fw.run([&] { fw.leave(0x972); });
  EXPECT_EQ(outcome.end, fake_efi_end::left);
  EXPECT_EQ(outcome.value, 0x972u);
}

TEST(FakeEfi, LocateDevicePathPicksTheLongestWholeNodePrefix) {
  for (fake_efi_width width : {fake_efi_width::x64, fake_efi_width::ia32}) {
    fake_efi fw(fake_efi_config{.width = width});
    static const efi_guid_t load_file =
        efi_guid(0x4006c0c1, 0xfcb3, 0x403e, 0x996d, 0x4a6c'8724'e06d);
    static const u8 short_path[] = {0x04, 0x03, 0x06, 0x00, 0xaa, 0xbb, 0x7f, 0xff, 0x04, 0x00};
    static const u8 long_path[] = {0x04, 0x03, 0x06, 0x00, 0xaa, 0xbb, 0x04, 0x04,
                                   0x05, 0x00, 0xcc, 0x7f, 0xff, 0x04, 0x00};
    static const u8 wanted[] = {0x04, 0x03, 0x06, 0x00, 0xaa, 0xbb, 0x04, 0x04, 0x05, 0x00,
                                0xcc, 0x01, 0x01, 0x04, 0x00, 0x7f, 0xff, 0x04, 0x00};
    const u64 a = fw.new_handle();
    const u64 b = fw.new_handle();
    // Both handles carry a device path and the requested protocol, and both paths match the start
    // of wanted, so only the length of the match can decide between them.
    fw.install_protocol(a, EFI_DEVICE_PATH_PROTOCOL_GUID, reinterpret_cast<uintptr_t>(short_path));
    fw.install_protocol(a, load_file, 0x1000);
    fw.install_protocol(b, EFI_DEVICE_PATH_PROTOCOL_GUID, reinterpret_cast<uintptr_t>(long_path));
    fw.install_protocol(b, load_file, 0x2000);
    fw.run([&] {
      static void *path;
      static efi_handle_t device;
      // The call moves path forward in place, and path is static, so it must be set again for each
      // width or the second pass would start from the first one's remainder.
      path = const_cast<u8 *>(wanted);
      ASSERT_EQ(efi_bs_call(locate_device_path, &load_file, &path, &device), EFI_SUCCESS);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(device), b);
      // path now points at the part of wanted that the chosen handle's path did not cover, 11
      // bytes in.
      EXPECT_EQ(path, wanted + 11);
      EXPECT_EQ(efi_bs_call(disconnect_controller, device, nullptr, nullptr), EFI_SUCCESS);
    });
  }
}

}  // namespace
}  // namespace orvex
