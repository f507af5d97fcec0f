/*
 * Turns captured text fixtures into the structures the tests feed to fake memory, a fake processor
 * or the code under test. Each loader gets its rows from fixture_rows, checks the word count with
 * need_words and converts the words, mostly through hex. place_blobs and script_cpuid then install
 * loaded data into the fakes.
 */
#include "tests/support/real_fixtures.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace orvex::test {

namespace {

// Every line of a fixture that is not blank or a comment, split into words.
std::vector<std::vector<std::string>> fixture_rows(const std::string &name) {
  const std::string path = std::string(ORVEX_FIXTURE_DIR) + "/qemu/" + name;
  std::ifstream in(path);
  if (!in)
    throw std::runtime_error("cannot read fixture " + path);
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    // Only a # in the first column marks a comment. A line of spaces alone becomes an empty row,
    // which need_words refuses.
    if (line.empty() || line[0] == '#')
      continue;
    std::istringstream words(line);
    std::vector<std::string> row;
    for (std::string w; words >> w;)
      row.push_back(w);
    rows.push_back(row);
  }
  return rows;
}

u64 hex(const std::string &word) {
  size_t used = 0;
  const u64 value = std::stoull(word, &used, 16);
  // stoull stops quietly at the first character that is no hex digit; without this check 12g4
  // would read as 0x12.
  if (used != word.size())
    throw std::runtime_error("not a hexadecimal number: " + word);
  return value;
}

void need_words(const std::vector<std::string> &row, size_t n, const std::string &name) {
  if (row.size() != n)
    throw std::runtime_error("fixture " + name + ": a row of " + std::to_string(row.size()) + " words");
}

// The "# desc_size N version V" comment of a memory-map fixture.
void map_header(const std::string &name, firmware_memory_map *map) {
  // Opens the file separately because fixture_rows drops comment lines. The header must come first
  // in the file, and its two numbers are decimal, unlike the rows below it.
  std::ifstream in(std::string(ORVEX_FIXTURE_DIR) + "/qemu/" + name);
  std::string hash, key1, key2;
  if (!(in >> hash >> key1 >> map->desc_size >> key2 >> map->desc_version) || key1 != "desc_size" ||
      key2 != "version")
    throw std::runtime_error("fixture " + name + ": no descriptor size line");
}

}  // namespace

std::vector<memory_blob> load_memory_blobs(const std::string &name) {
  std::vector<memory_blob> blobs;
  for (const auto &row : fixture_rows(name)) {
    need_words(row, 2, name);
    memory_blob blob{hex(row[0]), {}};
    if (row[1].size() % 2 != 0)
      throw std::runtime_error("fixture " + name + ": odd number of hex digits");
    // Two digits make one byte, in file order: 0a1f becomes 0x0A, 0x1F. The even length checked
    // above keeps the last pair whole.
    for (size_t i = 0; i < row[1].size(); i += 2)
      blob.bytes.push_back(static_cast<u8>(hex(row[1].substr(i, 2))));
    blobs.push_back(std::move(blob));
  }
  return blobs;
}

void place_blobs(fake_phys_mem &mem, const std::vector<memory_blob> &blobs) {
  for (const memory_blob &b : blobs) {
    // Backing is added only if the range lacks it; the copy happens either way, so a later blob
    // overwrites an earlier one where they overlap.
    if (!mem.backed(b.addr, b.bytes.size()))
      mem.add(b.addr, b.bytes.size());
    std::memcpy(mem.translate(b.addr, b.bytes.size()), b.bytes.data(), b.bytes.size());
  }
}

std::vector<boot_e820_entry> load_e820(const std::string &name) {
  std::vector<boot_e820_entry> table;
  for (const auto &row : fixture_rows(name)) {
    need_words(row, 3, name);
    // The first two words are hexadecimal, but the third is decimal.
    table.push_back({hex(row[0]), hex(row[1]), static_cast<u32>(std::stoul(row[2]))});
  }
  return table;
}

std::vector<u8> firmware_memory_map::bytes() const {
  std::vector<u8> out(descs.size() * desc_size);
  // The stride is desc_size, not the struct's size: with 48, descriptor 2 starts at byte 96. Bytes
  // past the struct stay zero, and the min keeps a smaller stride from spilling into the next slot
  // or past the end.
  for (size_t i = 0; i < descs.size(); ++i)
    std::memcpy(out.data() + i * desc_size, &descs[i], std::min<size_t>(sizeof(descs[i]), desc_size));
  return out;
}

firmware_memory_map load_memory_map(const std::string &name) {
  firmware_memory_map map{};
  map_header(name, &map);
  for (const auto &row : fixture_rows(name)) {
    need_words(row, 5, name);
    efi_memory_desc_t d{};
    d.type = static_cast<u32>(hex(row[0]));
    d.phys_addr = hex(row[1]);
    d.virt_addr = hex(row[2]);
    d.num_pages = hex(row[3]);
    d.attribute = hex(row[4]);
    map.descs.push_back(d);
  }
  return map;
}

std::vector<cpuid_answer> load_cpuid(const std::string &name) {
  std::vector<cpuid_answer> answers;
  for (const auto &row : fixture_rows(name)) {
    need_words(row, 6, name);
    // Words are leaf, subleaf, then the four registers in the order of cpuid_regs' members.
    answers.push_back({static_cast<u32>(hex(row[0])), static_cast<u32>(hex(row[1])),
                       {static_cast<u32>(hex(row[2])), static_cast<u32>(hex(row[3])),
                        static_cast<u32>(hex(row[4])), static_cast<u32>(hex(row[5]))}});
  }
  return answers;
}

void script_cpuid(fake_cpu_state &cpu, const std::vector<cpuid_answer> &answers) {
  // All rows are counted before any is scripted, since the first row of a leaf does not show
  // whether more subleaves follow.
  std::map<u32, unsigned> subleaves;
  for (const cpuid_answer &a : answers)
    subleaves[a.leaf]++;
  for (const cpuid_answer &a : answers) {
    if (subleaves[a.leaf] > 1)
      cpu.set_cpuid(a.leaf, a.subleaf, a.regs);
    else
      cpu.set_cpuid_leaf(a.leaf, a.regs);
  }
}

}  // namespace orvex::test
