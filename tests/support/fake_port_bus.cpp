/*
 * Serves the host's port_read_u8, port_write_u8 and port_write_u16 from the one live
 * fake_port_bus, which its constructor registers in active_bus and its destructor clears. A read
 * is logged once its value is known, while a write is logged and shown to on_access before a
 * device model acts on it. 16-bit writes are logged but passed to no model. Calling a port routine
 * with no bus alive throws std::logic_error.
 */
#include "tests/support/fake_port_bus.h"

#include <stdexcept>

#include "boot/common/port_io.h"
#include "orvex/uart_16550.h"

namespace orvex::test {

using namespace orvex::uart;

namespace {

fake_port_bus *active_bus = nullptr;

}  // namespace

u8 fake_uart16550::read(u16 port) {
  switch (port - base) {
    case reg_data:
      return (lcr & lcr_dlab) ? dll : 0;
    case reg_ier:
      return (lcr & lcr_dlab) ? dlm : ier;
    case reg_lcr:
      return lcr;
    case reg_mcr:
      return mcr;
    case reg_lsr: {
      ++lsr_reads;
      if (never_ready)
        return 0;
      // A transmitted byte reloads busy_left_ from busy_polls, and each status read uses one up:
      // with busy_polls = 2, two reads after the byte return 0 and the third reports ready. Before
      // the first byte the status is ready at once.
      if (byte_pending_ && busy_left_ > 0) {
        --busy_left_;
        return 0;
      }
      return lsr_thr_empty | lsr_tx_idle;
    }
    default:
      return 0;
  }
}

void fake_uart16550::write(u16 port, u8 value) {
  switch (port - base) {
    case reg_data:
      if (lcr & lcr_dlab) {
        dll = value;
      } else {
        transmitted.push_back(static_cast<char>(value));
        byte_pending_ = true;
        busy_left_ = busy_polls;
      }
      break;
    // The same offset reaches two registers: with DLAB set the byte becomes the divisor's high
    // half, otherwise the interrupt enable value.
    case reg_ier:
      ((lcr & lcr_dlab) ? dlm : ier) = value;
      break;
    case reg_fcr:
      fcr = value;
      break;
    case reg_lcr:
      lcr = value;
      break;
    case reg_mcr:
      mcr = value;
      break;
    default:
      break;
  }
}

u8 fake_i8254::read(u16 port) {
  if (port != 0x40 || latched_bytes_ == 0)
    return 0;
  // Steps through status, low, high: with 3 bytes left the index is 0, then 1, then 2. Once none
  // are left, reads return 0 until the next read-back.
  return latched_[3 - latched_bytes_--];
}

void fake_i8254::write(u16 port, u8 value) {
  if (port != 0x43 || value != 0xC2)
    return;
  ++read_backs;
  // With null_count_reads = 2, read-backs 1 and 2 latch status 0x40 and the third latches 0x00. A
  // new read-back restarts at the status byte, dropping bytes not yet read.
  const bool loaded = !never_loaded && read_backs > null_count_reads;
  latched_[0] = loaded ? 0x00 : 0x40;
  latched_[1] = static_cast<u8>(count);
  latched_[2] = static_cast<u8>(count >> 8);
  latched_bytes_ = 3;
}

fake_port_bus::fake_port_bus() {
  if (active_bus != nullptr)
    throw std::logic_error("fake port bus: one bus at a time");
  active_bus = this;
}

fake_port_bus::~fake_port_bus() {
  for (fake_uart16550 *uart : uarts_)
    delete uart;
  delete timer_;
  active_bus = nullptr;
}

fake_port_bus *fake_port_bus::current() { return active_bus; }

fake_uart16550 &fake_port_bus::add_uart(u16 base) {
  // Each model is allocated on its own, so the returned reference stays valid when uarts_ grows;
  // the bus deletes it in its destructor.
  uarts_.push_back(new fake_uart16550(base));
  return *uarts_.back();
}

fake_i8254 &fake_port_bus::add_timer() {
  if (timer_ == nullptr)
    timer_ = new fake_i8254();
  return *timer_;
}

std::vector<port_access> fake_port_bus::accesses_to(u16 first, u16 count) const {
  std::vector<port_access> result;
  for (const port_access &a : log)
    if (a.port >= first && a.port - first < count)
      result.push_back(a);
  return result;
}

u8 fake_port_bus::in8(u16 port) {
  u8 value = unclaimed_read;
  for (fake_uart16550 *uart : uarts_)
    if (uart->claims(port))
      value = uart->read(port);
  if (timer_ != nullptr && timer_->claims(port))
    value = timer_->read(port);
  else if (read_device)
    read_device(port, &value);
  log.push_back({port_access::in8, port, value});
  if (on_access)
    on_access(log.back());
  return value;
}

void fake_port_bus::out8(u16 port, u8 value) {
  log.push_back({port_access::out8, port, value});
  if (on_access)
    on_access(log.back());
  for (fake_uart16550 *uart : uarts_)
    if (uart->claims(port))
      uart->write(port, value);
  if (timer_ != nullptr && timer_->claims(port))
    timer_->write(port, value);
}

void fake_port_bus::out16(u16 port, u16 value) {
  log.push_back({port_access::out16, port, value});
  if (on_access)
    on_access(log.back());
}

}  // namespace orvex::test

namespace orvex {

namespace {

test::fake_port_bus &bus() {
  test::fake_port_bus *b = test::fake_port_bus::current();
  if (b == nullptr)
    throw std::logic_error("fake port bus: no bus in this test");
  return *b;
}

}  // namespace

u8 port_read_u8(u16 port) { return bus().in8(port); }
// The port routines take the value first and the bus takes the port first, so the arguments swap
// here.
void port_write_u8(u8 value, u16 port) { bus().out8(port, value); }
void port_write_u16(u16 value, u16 port) { bus().out16(port, value); }

}  // namespace orvex
