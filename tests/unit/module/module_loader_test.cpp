/*
 * Runs the module loader inside the test program on signed, unsigned and edited module files, and
 * checks return codes, messages, taints and memory. load_once sets up a new environment and
 * loader, loads, unloads on success and hands back what it saw; the load_cases table drives it row
 * by row. Tests where one load affects the next keep a host_loader instead and unload by
 * themselves. Relocation and the int parameter are tested by calling their functions directly. The
 * list printed and the export table are static, so load_once clears the one and refills the other
 * before it loads.
 */
#include <sys/mman.h>

#include <cstring>
#include <functional>

#include "kernel/module/module_load_info.h"
#include "kernel/release.h"
#include "orvex/errno.h"
#include "tests/unit/module/module_test_fixture.h"
#include "tools/modsign/module_trailer.h"

namespace orvex::test {

// Both certificates must already be in trusted_der and other_der when this body runs. A parse
// failure throws, so no test goes on with half-filled keys.
module_keys::module_keys() {
  if (kernel::x509_parse_rsa_key(trusted_der.data(), trusted_der.size(), &trusted_key) != 0 ||
      kernel::x509_parse_rsa_key(other_der.data(), other_der.size(), &other_key) != 0) {
    throw std::runtime_error("the test certificates do not parse");
  }
}

// The function-local static is built on first use and then shared, so all tests in the process
// sign and verify with the same two key pairs.
module_keys &module_keys::get() {
  static module_keys keys;
  return keys;
}

// A fresh environment and loader per call keep taints and loaded modules of one case out of the
// next. A failed load leaves nothing to unload, so the memory check at the end covers both
// outcomes.
load_outcome load_once(const std::vector<u8> &file, const load_setup &setup) {
  module_keys &keys = module_keys::get();
  module_test_env env;
  kernel::module_loader_config config{};
  config.env = env.ops();
  config.kernel_exports = host_exports(setup.omit, setup.bad_crc);
  // A ring is a pointer and a count. The platform ring stays empty from config{} unless the setup
  // asks for the other key.
  config.trusted_keys = {&keys.trusted_key, 1};
  if (setup.other_key_on_platform)
    config.platform_keys = {&keys.other_key, 1};
  config.vermagic = kernel::kernel_vermagic;
  config.sig_enforce = setup.enforce;
  config.retpoline_required = true;
  kernel::module_loader loader;
  kernel::module_loader_init(&loader, config);
  // Cleared right before the load, so out.printed holds only what this module's init and exit
  // print.
  printed.clear();
  // load_module is handed a writable buffer, so the arguments are copied and the caller's setup
  // stays unchanged.
  std::string args = setup.args;
  load_outcome out{};
  module *mod = nullptr;
  out.rc = kernel::load_module(&loader, file.data(), file.size(), args.data(), setup.flags, &mod,
                               &out.result);
  if (out.rc == 0)
    kernel::unload_module(&loader, mod);
  // Copied after the unload, so output from the module's exit is included.
  out.messages = env.messages;
  out.printed = printed;
  EXPECT_EQ(env.bytes_in_use, 0u) << "module memory left behind";
  return out;
}

namespace {

using edit = std::function<std::vector<u8>()>;
// Expected wherever a module without a verified signature gets past relocation while signatures
// are not enforced. Rows that fail earlier do not list it.
constexpr char unsigned_taint[] =
    "probe: module verification failed: signature and/or required key missing - tainting kernel";
constexpr char expected_magic[] = ORVEX_KERNEL_RELEASE ORVEX_VERMAGIC_PROPERTIES;

std::vector<u8> signed_probe() { return module_keys::get().trusted.sign_module(probe_file()); }

// The result carries no signature. Rows that load an edited module under enforcement pass it
// through sign_module afterwards, so that the signature covers the changed bytes.
std::vector<u8> edited(const std::function<void(elf_module_editor &)> &change) {
  elf_module_editor e(probe_file());
  change(e);
  return e.bytes();
}

// The probe with its trailer's module_signature changed.
std::vector<u8> with_signature_record(const std::function<void(module_signature &)> &change) {
  std::vector<u8> file = signed_probe();
  // The file ends with the signature record and then the magic, so the record starts that many
  // bytes before the end. It may be unaligned, hence the copy out and back.
  u8 *at = file.data() + file.size() - module_sig_magic_len - sizeof(module_signature);
  module_signature ms;
  std::memcpy(&ms, at, sizeof(ms));
  change(ms);
  std::memcpy(at, &ms, sizeof(ms));
  return file;
}

// Builds files with little or nothing ahead of the magic: 1 byte makes 29 and 11 make 39, both
// refused as broken trailers. With 0 bytes the row expects the same error as for a file that is
// not ELF.
std::vector<u8> magic_after(size_t bytes) {
  std::vector<u8> file(bytes, 0);
  file.insert(file.end(), module_sig_magic, module_sig_magic + module_sig_magic_len);
  return file;
}

struct load_case {
  const char *what;
  // A function rather than the bytes themselves, so signing and editing wait until the case runs
  // instead of happening while the table is built.
  edit file;
  load_setup setup;
  int rc;
  std::vector<std::string> messages;  // a trailing '*' matches any rest of the line
  // Tells whether the signature was verified, not whether the load succeeded: a signed module with
  // an unresolved import expects true together with -2.
  bool sig_ok = false;
};

load_setup enforced() {
  load_setup s;
  s.enforce = true;
  return s;
}
// Leaves enforcement off, so rows using it with the unsigned probe expect the unsigned message
// ahead of any complaint about a parameter.
load_setup args(const char *text) {
  load_setup s;
  s.args = text;
  return s;
}
// With either ignore flag a signed file is treated as unsigned: enforcement refuses it, and
// otherwise it loads with the unsigned message.
load_setup with_flags(u32 flags, bool enforce) {
  load_setup s;
  s.flags = flags;
  s.enforce = enforce;
  return s;
}

// Number and order of the messages must both match. The ASSERT returns early on a different count,
// which keeps got[i] in range in the loop.
void expect_messages(const std::vector<std::string> &got, const std::vector<std::string> &want) {
  ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(got);
  for (size_t i = 0; i < want.size(); ++i) {
    const std::string &w = want[i];
    // Only the part before the '*' is compared: "val *" demands "val " at the start of the
    // message. A message shorter than that part fails.
    if (!w.empty() && w.back() == '*') {
      EXPECT_EQ(got[i].substr(0, w.size() - 1), w.substr(0, w.size() - 1)) << "message " << i;
    } else {
      EXPECT_EQ(got[i], w) << "message " << i;
    }
  }
}

std::vector<load_case> load_cases() {
  // The name the loader uses in messages for a module without .modinfo.
  const std::string missing = kernel::module_missing_name;
  return {
      // The signature trailer.
      {"signed with the trusted key", signed_probe, enforced(), 0, {}, true},
      {"unsigned, not enforced", probe_file, {}, 0, {unsigned_taint}},
      {"unsigned, enforced",
       probe_file,
       enforced(),
       -129,
       {"Loading of unsigned module is rejected"}},
      {"one byte of the signed file changed, not enforced",
       [] {
         std::vector<u8> f = signed_probe();
         // The byte lies in the signed content, not in the trailer. The trailer still names the
         // trusted key, so the digest fails and the file is refused even without enforcement,
         // unlike a file signed with an unknown key.
         f[200] ^= 1;
         return f;
       },
       {},
       -129,
       {"Loading of module with bad signature is rejected"}},
      {"signed with an unknown key, not enforced",
       [] { return module_keys::get().other.sign_module(probe_file()); },
       {},
       0,
       {unsigned_taint}},
      {"signed with an unknown key, enforced",
       [] { return module_keys::get().other.sign_module(probe_file()); },
       enforced(),
       -129,
       {"Loading of module with unavailable key is rejected"}},
      {"signed with a platform key",
       [] { return module_keys::get().other.sign_module(probe_file()); },
       [] {
         // The same signature was refused under enforcement in the row above; putting the key on
         // the platform ring is the only change. The lambda is called on the spot because setup is
         // a value, while file stays a function.
         load_setup s = enforced();
         s.other_key_on_platform = true;
         return s;
       }(),
       0,
       {},
       true},
      {"id_type 1, not enforced",
       [] { return with_signature_record([](module_signature &m) { m.id_type = 1; }); },
       {},
       0,
       {"module: not signed with expected PKCS#7 message", unsigned_taint}},
      {"id_type 1, enforced",
       [] { return with_signature_record([](module_signature &m) { m.id_type = 1; }); },
       enforced(),
       -129,
       {"module: not signed with expected PKCS#7 message",
        "Loading of module with unsupported crypto is rejected"}},
      {"non-zero algo",
       [] { return with_signature_record([](module_signature &m) { m.algo = 1; }); },
       {},
       -74,
       {"module: PKCS#7 signature info has unexpected non-zero params"}},
      {"non-zero padding",
       [] { return with_signature_record([](module_signature &m) { m.pad[2] = 1; }); },
       {},
       -74,
       {"module: PKCS#7 signature info has unexpected non-zero params"}},
      {"sig_len reaching the start of the file",
       [] {
         return with_signature_record([](module_signature &m) {
           // The length is stored big-endian, so the bytes are written out one by one: 0x7fffffff,
           // far more than the file holds ahead of the record.
           u8 be[4] = {0x7f, 0xff, 0xff, 0xff};
           std::memcpy(&m.sig_len, be, 4);
         });
       },
       {},
       -74,
       {}},
      {"29 bytes ending in the magic", [] { return magic_after(1); }, {}, -74, {}},
      {"39 bytes ending in the magic", [] { return magic_after(11); }, {}, -74, {}},
      {"the magic alone is no trailer", [] { return magic_after(0); }, {}, -8, {}},
      {"a blob that is not DER",
       [] {
         std::vector<u8> f = probe_file();
         // The trailer around these bytes is well formed, so the refusal has to come from reading
         // the blob and not from the checks on the record.
         std::vector<u8> junk(64, 0x30);
         std::vector<u8> t = tools::module_signature_trailer(junk);
         f.insert(f.end(), t.begin(), t.end());
         return f;
       },
       {},
       -74,
       {}},
      {"SHA-1 digest, enforced",
       [] {
         std::vector<u8> f = probe_file();
         // A genuine signature by the trusted key; only the digest algorithm is at odds with what
         // the loader takes.
         std::vector<u8> t =
             tools::module_signature_trailer(module_keys::get().trusted.sign(f, "sha1"));
         f.insert(f.end(), t.begin(), t.end());
         return f;
       },
       enforced(),
       -129,
       {"Loading of module with unsupported crypto is rejected"}},
      {"forced load of a signed file, enforced",
       signed_probe,
       with_flags(kernel::module_ignore_vermagic, true),
       -129,
       {"Loading of unsigned module is rejected"}},
      {"forced load of a signed file, not enforced",
       signed_probe,
       with_flags(kernel::module_ignore_vermagic, false),
       0,
       {"probe: bad vermagic: kernel tainted.", unsigned_taint}},
      {"symbol versions ignored",
       signed_probe,
       with_flags(kernel::module_ignore_modversions, false),
       0,
       {"probe: module_layout: kernel tainted.", unsigned_taint}},

      // ELF checks.
      {"not an ELF file", [] { return std::vector<u8>(4096, 0x42); }, {}, -8, {}},
      {"two .modinfo sections",
       [] { return edited([](elf_module_editor &e) { e.add_section(e.section(".modinfo")); }); },
       {},
       -8,
       {"Only one .modinfo section must exist."}},
      {"no .modinfo section",
       [] {
         // Renaming hides the section from a lookup by name. Without it the version magic, in-tree
         // and retpoline entries are missing too, yet each costs only a message and the load
         // succeeds.
         return edited([](elf_module_editor &e) { e.section(".modinfo").name = ".modinfo.off"; });
       },
       {},
       0,
       {missing + ": bad vermagic: kernel tainted.",
        missing + ": loading out-of-tree module taints kernel.",
        missing + ": loading module not compiled with retpoline compiler.",
        missing + ": module verification failed: signature and/or required key missing - tainting "
                  "kernel"}},
      {"no symbol table",
       [] {
         // The name stays .symtab and only the type changes, which shows that the name alone does
         // not make a symbol table.
         return edited(
             [](elf_module_editor &e) { e.section(".symtab").hdr.sh_type = sht_progbits; });
       },
       {},
       -8,
       {"probe: module has no symbols (stripped?)"}},
      {"no module record section",
       [] {
         return edited(
             [](elf_module_editor &e) { e.section(module_this_section).name = ".data.renamed"; });
       },
       {},
       -8,
       {"module probe: Only one .gnu.linkonce.this_module section must exist."}},
      {"two module record sections",
       [] {
         // Exactly one record is allowed, so two give the same message as none.
         return edited([](elf_module_editor &e) { e.add_section(e.section(module_this_section)); });
       },
       {},
       -8,
       {"module probe: Only one .gnu.linkonce.this_module section must exist."}},
      {"module record without file contents",
       [] {
         // A section of this type has no bytes in the file, so there is no record to read whatever
         // size its header gives.
         return edited(
             [](elf_module_editor &e) { e.section(module_this_section).hdr.sh_type = sht_nobits; });
       },
       {},
       -8,
       {"module probe: .gnu.linkonce.this_module section must have a size set"}},
      {"module record not allocated",
       [] {
         return edited([](elf_module_editor &e) {
           e.section(module_this_section).hdr.sh_flags &= ~shf_alloc;
         });
       },
       {},
       -8,
       {"module probe: .gnu.linkonce.this_module must occupy memory during process execution"}},
      {"module record of 1,400 bytes",
       [] {
         return edited(
             [](elf_module_editor &e) { e.section(module_this_section).data.resize(1400); });
       },
       {},
       -8,
       {"module probe: .gnu.linkonce.this_module section size must match the kernel's built struct "
        "module size at "
        "run time"}},

      {"a record name that fills its field without a NUL",
       [] {
         return edited([](elf_module_editor &e) {
           std::vector<u8> &record = e.section(module_this_section).data;
           // Fills the whole field and leaves no room for a terminator. The message still says
           // "probe", so that name does not come from the damaged record.
           std::memset(record.data() + offsetof(module, name), 'p', module_name_len);
         });
       },
       {},
       -8,
       {"probe: module record name is not a NUL-terminated name"}},

      // Layout anchor, version magic, symbol versions.
      {"module_layout with another checksum",
       [] {
         return edited([](elf_module_editor &e) { e.set_version_crc("module_layout", 0x1234); });
       },
       {},
       -8,
       {"probe: disagrees about version of symbol module_layout"}},
      {"another release, with __versions",
       [] {
         return module_keys::get().trusted.sign_module(edited([](elf_module_editor &e) {
           // With __versions present, a different release is accepted as long as the properties
           // after it agree, since symbol checksums vouch for the interface. The edit comes first
           // and the signing second.
           e.set_modinfo("vermagic", "6.13.0-1.qv11_0.x86_64 SMP preempt mod_unload modversions ");
         }));
       },
       enforced(),
       0,
       {},
       true},
      {"another release, without __versions",
       [] {
         return edited([](elf_module_editor &e) {
           // Without __versions there are no checksums to lean on, so the full string counts and
           // the release alone is enough to refuse the module.
           e.set_modinfo("vermagic", "6.13.0-1.qv11_0.x86_64 SMP preempt mod_unload modversions ");
           e.section("__versions").name = "__versions.off";
         });
       },
       {},
       -8,
       {"probe: module_layout: kernel tainted.",
        std::string("probe: version magic '6.13.0-1.qv11_0.x86_64 SMP preempt mod_unload "
                    "modversions ' should be '") +
            expected_magic + "'"}},
      {"other build properties, with __versions",
       [] {
         // The reverse of the rows above: the right release with other properties is refused even
         // though __versions is there.
         return edited(
             [](elf_module_editor &e) { e.set_modinfo("vermagic", ORVEX_KERNEL_RELEASE " SMP "); });
       },
       {},
       -8,
       {std::string("probe: version magic '" ORVEX_KERNEL_RELEASE " SMP ' should be '") +
        expected_magic + "'"}},
      {"no __versions: every import forced",
       [] {
         // Several imports go unchecked, but the forced-load message appears once, for
         // module_layout, which is checked first.
         return module_keys::get().trusted.sign_module(
             edited([](elf_module_editor &e) { e.section("__versions").name = "__versions.off"; }));
       },
       enforced(),
       0,
       {"probe: module_layout: kernel tainted."},
       true},
      {"an import with a wrong checksum",
       [] {
         // No unsigned message is expected although the file is unsigned: imports are resolved
         // before that message is given.
         return edited([](elf_module_editor &e) { e.set_version_crc("printk", 0xdead'beef); });
       },
       {},
       -22,
       {"probe: disagrees about version of symbol printk",
        "probe: Unknown symbol printk (err -22)"}},
      {"an import the checksum of which is not 32 bits",
       [] {
         return edited([](elf_module_editor &e) {
           // Bit 32 is set above a 32-bit value. The comparison has to take the full record;
           // looking at the low half alone would drop that bit.
           e.set_version_crc("printk", 0x1'0000'0000ull | 0x1d73df1a);
         });
       },
       {},
       -22,
       {"probe: disagrees about version of symbol printk",
        "probe: Unknown symbol printk (err -22)"}},
      {"an import without a version record",
       [] {
         // One missing record in an existing __versions gives a warning and no taint message,
         // unlike a missing section, which counts as forcing.
         return module_keys::get().trusted.sign_module(
             edited([](elf_module_editor &e) { e.remove_version("param_ops_int"); }));
       },
       enforced(),
       0,
       {"probe: no symbol version for param_ops_int"},
       true},
      {"an export the kernel lacks",
       signed_probe,
       [] {
         // sig_ok is expected to be true although the load fails, because the signature is checked
         // before imports are resolved.
         load_setup s = enforced();
         s.omit = {"printk"};
         return s;
       }(),
       -2,
       {"probe: Unknown symbol printk (err -2)"},
       true},
      {"the kernel's checksum differs",
       signed_probe,
       [] {
         // Here the kernel's side of the comparison is changed and the module's record is left
         // alone; the outcome is the same as for a wrong record in the module.
         load_setup s = enforced();
         s.bad_crc = {"param_ops_int"};
         return s;
       }(),
       -22,
       {"probe: disagrees about version of symbol param_ops_int",
        "probe: Unknown symbol param_ops_int (err -22)"},
       true},

      // Parameters.
      {"a value that is no number",
       probe_file,
       args("greet_count=abc"),
       -22,
       {unsigned_taint, "probe: `abc' invalid for parameter `greet_count'"}},
      {"a bare parameter name",
       probe_file,
       args("greet_count"),
       -22,
       {unsigned_taint, "probe: `' invalid for parameter `greet_count'"}},
      {"a misspelt parameter name",
       probe_file,
       args("greet_cuont=3"),
       0,
       {unsigned_taint, "probe: unknown parameter 'greet_cuont' ignored"}},
      {"above the int range",
       probe_file,
       args("greet_count=2147483648"),
       -34,
       {unsigned_taint, "probe: `2147483648' invalid for parameter `greet_count'"}},
      {"below the int range",
       probe_file,
       args("greet_count=-2147483649"),
       -34,
       {unsigned_taint, "probe: `-2147483649' invalid for parameter `greet_count'"}},
      {"a value after -- is not read", probe_file, args("-- greet_count=abc"), 0, {unsigned_taint}},
      {"async_probe is the loader's own", probe_file, args("async_probe"), 0, {unsigned_taint}},
      {"init fails", probe_file, args("greet_count=-1"), -22, {unsigned_taint}},

      // Relocation.
      {"a relative reference out of reach",
       [] {
         return edited([](elf_module_editor &e) {
           elf64_sym &s = e.symbol("printk");
           // An absolute symbol is taken at its own value instead of being looked up among the
           // exports. This address is too far from module memory for a signed 32-bit displacement.
           s.st_shndx = shn_abs;
           s.st_value = 0x7fff'0000'0000ull;
         });
       },
       {},
       -8,
       {"overflow in relocation type 4 val *",
        "probe: module likely not compiled with -mcmodel=kernel"}},
      {"an absolute 32-bit field too small for the address",
       [] {
         return edited([](elf_module_editor &e) {
           for (elf64_rela *r : e.relocations_against("probe_init")) {
             // The low 32 bits of r_info hold the type and the high 32 the symbol index; the mask
             // swaps the type and keeps the symbol.
             r->r_info = (r->r_info & ~0xffff'ffffull) | r_x86_64_32s;
           }
         });
       },
       {},
       -8,
       {"overflow in relocation type 11 val *",
        "probe: module likely not compiled with -mcmodel=kernel"}},
      {"a relocation type the loader does not know",
       [] {
         // An unknown type gives a single message, without the code model hint that follows an
         // overflow.
         return edited([](elf_module_editor &e) {
           for (elf64_rela *r : e.relocations_against("probe_init"))
             r->r_info = (r->r_info & ~0xffff'ffffull) | 24;
         });
       },
       {},
       -8,
       {"probe: Unknown rela relocation: 24"}},
  };
}

class ModuleLoadCase : public ::testing::TestWithParam<load_case> {};

TEST_P(ModuleLoadCase, MessagesAndErrorNumber) {
  const load_case &c = GetParam();
  load_outcome out = load_once(c.file(), c.setup);
  EXPECT_EQ(out.rc, c.rc);
  expect_messages(out.messages, c.messages);
  EXPECT_EQ(out.result.status, c.rc);
  EXPECT_EQ(out.result.sig_ok, c.sig_ok);
}

INSTANTIATE_TEST_SUITE_P(Table, ModuleLoadCase, ::testing::ValuesIn(load_cases()),
                         [](const ::testing::TestParamInfo<load_case> &info) {
                           std::string name;
                           for (const char *p = info.param.what; *p; ++p) {
                             // Test names may hold only letters, digits and underscores, so "init
                             // fails" becomes "init_fails". Two rows must therefore differ in more
                             // than punctuation. The cast is needed because isalnum is undefined
                             // for negative values.
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

// ----------------------------------------------------------- main paths

// One loader over the host environment, kept across several loads.
struct host_loader {
  module_test_env env;
  kernel::module_loader_config config{};
  kernel::module_loader loader;
  // No keys and no enforcement are set, so modules loaded through this helper count as unsigned
  // and load with a taint.
  host_loader() {
    config.env = env.ops();
    config.kernel_exports = host_exports();
    config.vermagic = kernel::kernel_vermagic;
    kernel::module_loader_init(&loader, config);
  }
  // On success the caller owns the unload; nothing here does it when the helper goes away.
  int load(const std::vector<u8> &file, module **mod) {
    char no_args[] = "";
    return kernel::load_module(&loader, file.data(), file.size(), no_args, 0, mod, nullptr);
  }
};

TEST(ModuleLoader, SignedLoadRunsInitWithItsParameterThenExit) {
  load_setup s = enforced();
  s.args = "greet-count=0x2";  // '-' for '_', a prefixed number
  load_outcome out = load_once(signed_probe(), s);
  ASSERT_EQ(out.rc, 0);
  // A count of 2 gives two hello lines, numbered from 0. The exit line is there because load_once
  // unloads before it copies the output.
  EXPECT_EQ(out.printed, (std::vector<std::string>{"probe: init greet_count=2", "probe: hello 0",
                                                   "probe: hello 1", "probe: exit"}));
  EXPECT_EQ(std::string(out.result.name), "probe");
  EXPECT_TRUE(out.result.sig_ok);
  EXPECT_EQ(out.result.taints, 0u);
}

TEST(ModuleLoader, QuotedValueAndLastSettingWin) {
  // The quotes are stripped and settings apply from left to right, so init sees 1 and not 3.
  load_outcome out = load_once(probe_file(), args("greet_count=3 greet_count=\"1\""));
  ASSERT_EQ(out.rc, 0);
  EXPECT_EQ(out.printed.front(), "probe: init greet_count=1");
  EXPECT_EQ(out.result.taints, taint_unsigned_module);
}

TEST(ModuleLoader, PlacesRecordKeepsInformationAndSetsPermissions) {
  host_loader h;
  std::vector<u8> file = probe_file();
  module *mod = nullptr;
  ASSERT_EQ(h.load(file, &mod), 0);
  EXPECT_EQ(mod->state, module_state_live);
  EXPECT_STREQ(mod->srcversion, "0D1E2C3B4A5968778695A4B");
  EXPECT_STREQ(mod->qvosversion, "10.0");
  // Copies in module memory, not pointers into the file.
  EXPECT_FALSE(mod->srcversion >= reinterpret_cast<const char *>(file.data()) &&
               mod->srcversion < reinterpret_cast<const char *>(file.data() + file.size()));
  ASSERT_EQ(mod->num_kp, 1u);
  EXPECT_STREQ(mod->kp[0].name, "greet_count");
  EXPECT_EQ(mod->kp[0].mod, mod);
  EXPECT_EQ(h.env.protection[module_mem_text], PROT_READ | PROT_EXEC);
  EXPECT_EQ(h.env.protection[module_mem_rodata], PROT_READ);
  EXPECT_EQ(h.env.protection[module_mem_data], PROT_READ | PROT_WRITE);
  // Module memory lies within reach of 32-bit displacements from the exports.
  auto distance = [](u64 a, u64 b) { return a > b ? a - b : b - a; };
  EXPECT_LT(distance(reinterpret_cast<u64>(mod->mem[module_mem_text].base),
                     reinterpret_cast<u64>(&load_once)),
            1ull << 31);
  // The same name twice is refused.
  module *again = nullptr;
  // The check for leftover bytes at the end of this test also shows that the refused load released
  // its own memory.
  EXPECT_EQ(h.load(file, &again), -err::exist);
  kernel::unload_module(&h.loader, mod);
  EXPECT_EQ(h.env.bytes_in_use, 0u);
}

TEST(ModuleLoader, OutOfModuleMemoryFreesWhatWasTaken) {
  // Lets 0, 1 or 2 allocations succeed, so the failure falls on the first, second or third request
  // and the cleanup has a different amount to give back.
  for (int granted : {0, 1, 2}) {
    SCOPED_TRACE(granted);
    host_loader h;
    h.env.allocations_left = granted;
    module *mod = nullptr;
    EXPECT_EQ(h.load(probe_file(), &mod), -err::nomem);
    EXPECT_EQ(mod, nullptr);
    EXPECT_EQ(h.env.bytes_in_use, 0u);
  }
}

TEST(ModuleLoader, TaintMessagesComeOncePerKernel) {
  host_loader h;
  std::vector<u8> file = edited([](elf_module_editor &e) {
    e.section("__versions").name = "__versions.off";
    e.set_modinfo("intree", nullptr);
  });
  for (int i = 0; i < 2; ++i) {
    module *mod = nullptr;
    ASSERT_EQ(h.load(file, &mod), 0);
    // The module's own taints are complete on both rounds, even where the message is not repeated.
    EXPECT_EQ(mod->taints, taint_forced_module | taint_oot_module | taint_unsigned_module);
    kernel::unload_module(&h.loader, mod);
  }
  // Forcing and missing signatures are told the first time; the out-of-tree
  // note every time.
  expect_messages(
      h.env.messages,
      {"probe: module_layout: kernel tainted.", "probe: loading out-of-tree module taints kernel.",
       unsigned_taint, "probe: loading out-of-tree module taints kernel."});
  // The kernel's taints stay set after both modules are gone.
  EXPECT_EQ(h.loader.kernel_taints, taint_forced_module | taint_oot_module | taint_unsigned_module);
}

// The kernel proper's tables first, then the modules already loaded; a
// module still being set up is not searched.
TEST(ModuleLoader, ExportSearchOrder) {
  host_loader h;
  kernel::module_loader &loader = h.loader;
  const kernel::module_loader_config &config = h.config;
  module *exporter = nullptr;
  ASSERT_EQ(h.load(exporter_file(), &exporter), 0);
  ASSERT_EQ(exporter->num_syms, 2u);

  const s32 *crc = nullptr;
  const kernel_symbol *sym = kernel::module_find_symbol(&loader, "printk", &crc);
  ASSERT_NE(sym, nullptr);
  // The kernel's entry, not the exporter's of the same name.
  EXPECT_GE(sym, config.kernel_exports.syms);
  // Together with the check above this places sym inside the kernel's array, which a comparison by
  // name could not show.
  EXPECT_LT(sym, config.kernel_exports.syms + config.kernel_exports.count);

  sym = kernel::module_find_symbol(&loader, "exporter_shared", &crc);
  ASSERT_NE(sym, nullptr);
  EXPECT_EQ(*reinterpret_cast<const int *>(kernel_symbol_value(sym)), 42);
  ASSERT_NE(crc, nullptr);
  EXPECT_EQ(*crc, 0x1234);

  // Makes the loaded module look half set up, so its exports must vanish from the search. The
  // state is put back before the unload.
  exporter->state = module_state_unformed;
  EXPECT_EQ(kernel::module_find_symbol(&loader, "exporter_shared", &crc), nullptr);
  exporter->state = module_state_live;
  EXPECT_EQ(kernel::module_find_symbol(&loader, "no_such_export", &crc), nullptr);
  kernel::unload_module(&loader, exporter);
  EXPECT_EQ(kernel::module_find_symbol(&loader, "exporter_shared", &crc), nullptr);
}

// ------------------------------------------------- relocation field limits

struct reloc_case {
  u32 type;
  u64 target;  // symbol value (the field is at field_address)
  bool fits;
  u64 field;  // what the field then holds
};

TEST(ModuleRelocation, EachTypeTakesWhatFitsAndRefusesTheRest) {
  alignas(8) u8 section[16] = {};
  const u64 at = reinterpret_cast<u64>(section);
  // The addend is 0, so a PC-relative field holds target - at, from -0x80000000 to 0x7fffffff. The
  // plain 32-bit type must survive zero extension and the 32s type sign extension:
  // 0xffffffff80000000 fits 32s as 0x80000000, while 0x80000000 itself does not.
  const reloc_case cases[] = {
      {r_x86_64_64, 0x1234'5678'9abc'def0ull, true, 0x1234'5678'9abc'def0ull},
      {r_x86_64_32, 0xffff'ffffull, true, 0xffff'ffff},
      {r_x86_64_32, 0x1'0000'0000ull, false, 0},
      {r_x86_64_32, 0xffff'ffff'ffff'fff0ull, false, 0},
      {r_x86_64_32s, 0x7fff'ffffull, true, 0x7fff'ffff},
      {r_x86_64_32s, 0xffff'ffff'8000'0000ull, true, 0x8000'0000},
      {r_x86_64_32s, 0x8000'0000ull, false, 0},
      {r_x86_64_pc32, at + 0x7fff'ffffull, true, 0x7fff'ffff},
      {r_x86_64_pc32, at - 0x8000'0000ull, true, 0x8000'0000},
      {r_x86_64_plt32, at + 0x8000'0000ull, false, 0},
      {r_x86_64_pc32, at - 0x8000'0001ull, false, 0},
  };
  for (const reloc_case &c : cases) {
    SCOPED_TRACE(::testing::Message() << "type " << c.type << " target " << std::hex << c.target);
    std::memset(section, 0, sizeof(section));
    // One text section, a symbol table of two, one RELA entry at offset 0.
    elf64_shdr shdrs[3] = {};
    shdrs[1].sh_type = sht_progbits;
    shdrs[1].sh_size = sizeof(section);
    // Refers to symbol 1, because index 0 is the reserved null symbol in ELF.
    elf64_rela rela{0, (u64{1} << 32) | c.type, 0};
    shdrs[2].sh_type = sht_rela;
    shdrs[2].sh_info = 1;
    // Equal to info.sym_index. No header 3 exists in the array; the symbol values are supplied
    // directly through info.sym_value.
    shdrs[2].sh_link = 3;
    shdrs[2].sh_entsize = sizeof(elf64_rela);
    shdrs[2].sh_size = sizeof(rela);
    shdrs[2].sh_offset = 0;
    kernel::load_info info{};
    // The entry itself serves as the whole file, which is why sh_offset is 0.
    info.file = reinterpret_cast<const u8 *>(&rela);
    info.sechdrs = shdrs;
    info.shnum = 3;
    info.sym_index = 3;
    info.num_syms = 2;
    info.name = "probe";
    u64 sec_addr[3] = {0, at, 0};
    u64 sym_value[2] = {0, c.target};
    info.sec_addr = sec_addr;
    info.sym_value = sym_value;
    module_test_env env;
    int rc = kernel::module_apply_relocations(env.ops(), &info);
    EXPECT_EQ(rc, c.fits ? 0 : -err::noexec);
    u64 field = 0;
    // Reads just the width the type writes, 8 bytes or 4. For a refused entry the expected 0 shows
    // that the field was left untouched.
    std::memcpy(&field, section, c.type == r_x86_64_64 ? 8 : 4);
    EXPECT_EQ(field, c.field);
    if (!c.fits) {
      EXPECT_EQ(env.messages.size(), 2u);
    }
  }
}

// ------------------------------------------------------- the int parameter

TEST(ModuleParameters, IntConversion) {
  struct {
    const char *text;
    int rc;
    int value;
  } cases[] = {
      {"0", 0, 0},
      {"42", 0, 42},
      {"+7", 0, 7},
      {"-7", 0, -7},
      {"0x1f", 0, 31},
      {"010", 0, 8},
      {"-0x10", 0, -16},
      {"2147483647", 0, 2147483647},
      {"-2147483648", 0, -2147483647 - 1},
      {"2147483648", -34, 5},
      {"-2147483649", -34, 5},
      {"12\n", 0, 12},
      {"", -22, 5},
      {"abc", -22, 5},
      {"1 2", -22, 5},
      {"-+1", -22, 5},
      {"99999999999999999999", -34, 5},
  };
  // Rows that fail expect 5, the value set beforehand, so a refused text must not change the
  // variable. The base follows the prefix: "010" is octal 8 and "-0x10" is -16.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    int value = 5;
    kernel_param kp{};
    kp.arg = &value;
    EXPECT_EQ(kernel::param_ops_int.set(c.text, &kp), c.rc);
    EXPECT_EQ(value, c.value);
  }
  int value = -12;
  kernel_param kp{};
  kp.arg = &value;
  char buffer[kernel_param_get_buffer];
  // The length counts '-', '1', '2' and the line feed, but not the terminator.
  EXPECT_EQ(kernel::param_ops_int.get(buffer, &kp), 4);
  EXPECT_STREQ(buffer, "-12\n");
  EXPECT_EQ(kernel::param_ops_int.flags, 0u);
  EXPECT_EQ(kernel::param_ops_int.free, nullptr);
}

}  // namespace
}  // namespace orvex::test
