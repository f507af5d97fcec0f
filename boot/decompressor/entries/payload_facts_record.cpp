// The payload facts record (orvex/payload_facts_record.h): the kernel proper's
// measured constants, as the image was built with them, in a form a tool
// finds in the file. Nothing in the image reads it; the code takes the same
// constants as immediates.
#include "orvex/kernel_payload_constants.h"
#include "orvex/payload_facts_record.h"

namespace orvex {
namespace {

#define ORVEX_COUNT_FACT(name) +1
constexpr size_t payload_fact_count = 0 ORVEX_PAYLOAD_FACTS(ORVEX_COUNT_FACT);
#undef ORVEX_COUNT_FACT

using facts_record = payload_facts_record<payload_fact_count>;

constexpr facts_record make_record() {
  facts_record record{};
  for (size_t i = 0; i < sizeof(payload_facts_magic); ++i) record.header.magic[i] = payload_facts_magic[i];
  record.header.count = payload_fact_count;
  record.header.entry_size = sizeof(payload_fact);
  size_t at = 0;
#define ORVEX_FACT_ENTRY(name) record.facts[at++] = make_payload_fact(#name, name);
  ORVEX_PAYLOAD_FACTS(ORVEX_FACT_ENTRY)
#undef ORVEX_FACT_ENTRY
  return record;
}

}  // namespace

extern "C" __attribute__((section(".rodata.payload_facts"), used, aligned(8)))
const facts_record payload_facts = make_record();

}  // namespace orvex
