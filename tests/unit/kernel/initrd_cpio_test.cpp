/*
 * Builds small newc archives in memory and checks what cpio_find returns for them, both whole and
 * damaged. add_member appends one member at a time, sample strings four of them together with one
 * behind the trailer, and find copies a hit into a string so that the tests can compare contents.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kernel/initrd_cpio.h"

namespace orvex::kernel {
namespace {

// One newc member: header, name, data, each padded to 4 bytes.
void add_member(std::string *archive, const std::string &name, const std::string &data) {
  // 6 magic characters and 13 fields of 8 hex digits make 110, plus the NUL that snprintf writes.
  char header[111];
  std::snprintf(header, sizeof(header),
                "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", 1, 0100644, 0, 0, 1,
                0, static_cast<unsigned>(data.size()), 0, 0, 0, 0,
                static_cast<unsigned>(name.size() + 1), 0);
  *archive += header;
  *archive += name;
  *archive += '\0';
  // Rounding the whole archive's size also aligns this member, because each member starts at a
  // multiple of 4. For modules.list, 110 + 13 = 123 becomes 124.
  archive->resize((archive->size() + 3) & ~size_t{3}, '\0');
  *archive += data;
  archive->resize((archive->size() + 3) & ~size_t{3}, '\0');
}

std::string sample() {
  std::string a;
  add_member(&a, "modules.list", "probe.ko greet_count=2\n");
  // 1001 is no multiple of 4, so the trailer is found only if the padding after the data is
  // skipped.
  add_member(&a, "probe.ko", std::string(1001, 'x'));
  add_member(&a, "TRAILER!!!", "");
  add_member(&a, "after.ko", "never read");
  return a;
}

bool find(const std::string &a, const char *name, std::string *data) {
  cpio_file f;
  if (!cpio_find(reinterpret_cast<const u8 *>(a.data()), a.size(), name, &f))
    return false;
  // f.data points into the archive, hence the copy. On a miss, data keeps its old contents.
  data->assign(reinterpret_cast<const char *>(f.data), f.size);
  return true;
}

TEST(InitrdCpio, FindsFilesUpToTheTrailer) {
  std::string a = sample(), data;
  ASSERT_TRUE(find(a, "modules.list", &data));
  EXPECT_EQ(data, "probe.ko greet_count=2\n");
  ASSERT_TRUE(find(a, "probe.ko", &data));
  EXPECT_EQ(data, std::string(1001, 'x'));
  EXPECT_FALSE(find(a, "after.ko", &data));
  EXPECT_FALSE(find(a, "missing", &data));
}

// Every cut of the archive and a spoiled size field are refused without
// reading past the end (the host build runs this under ASan).
TEST(InitrdCpio, TruncatedOrSpoiledArchives) {
  std::string a = sample(), data;
  for (size_t n = 0; n < a.size(); ++n) {
    std::string cut = a.substr(0, n);
    // A heap block of exactly n bytes, so that ASan notices a read even one byte past the cut.
    std::vector<u8> exact(cut.begin(), cut.end());
    cpio_file f;
    // Cuts behind probe.ko's data still hold the file, so a hit is allowed here but must end
    // inside the cut.
    if (cpio_find(exact.data(), exact.size(), "probe.ko", &f)) {
      EXPECT_LE(f.data + f.size, exact.data() + exact.size()) << n;
    }
  }
  std::string spoiled = a;
  // The search has to step over modules.list to reach probe.ko. Rounded up to 4 in 32 bits, this
  // size would wrap to 0.
  spoiled.replace(6 + 6 * 8, 8, "FFFFFFFF");  // modules.list's file size
  EXPECT_FALSE(find(spoiled, "probe.ko", &data));
  spoiled = a;
  spoiled[3] = 'X';
  EXPECT_FALSE(find(spoiled, "modules.list", &data));
}

}  // namespace
}  // namespace orvex::kernel
