#pragma once
// A scripted I/O port bus for host tests: the host definitions of the default
// port_io_ops entries (port_read_u8, port_write_u8, port_write_u16) act on the
// bus that is alive. It logs every access in order and hands ports to the
// device models attached to it: a 16550 UART and an 8254 timer. Other ports
// read as unclaimed_read and ignore writes.
#include <functional>
#include <string>
#include <vector>

#include "orvex/types.h"
#include "orvex/uart_16550.h"

namespace orvex::test {

struct port_access {
  enum kind_t { in8, out8, out16 } kind;
  u16 port;
  u16 value;
  bool operator==(const port_access &) const = default;
};

// The registers a driver programs, with the divisor latch behind DLAB.
class fake_uart16550 {
 public:
  explicit fake_uart16550(u16 base) : base(base) {}

  u16 base;
  u8 lcr = 0;
  u8 ier = 0;
  u8 fcr = 0;
  u8 mcr = 0;
  u8 dll = 0;
  u8 dlm = 0;
  std::string transmitted;  // bytes written to the transmit register

  // Line status: `busy_polls` reads report "not ready" before each byte is
  // accepted; never_ready keeps the transmitter busy for ever.
  unsigned busy_polls = 0;
  bool never_ready = false;
  unsigned lsr_reads = 0;

  u16 divisor() const { return static_cast<u16>(dlm << 8 | dll); }
  bool claims(u16 port) const { return port >= base && port - base < uart::register_span; }
  u8 read(u16 port);
  void write(u16 port, u8 value);

 private:
  unsigned busy_left_ = 0;
  bool byte_pending_ = false;
};

// Counter 0 behind the read-back command: `null_count_reads` read-backs report
// the count as not yet loaded (bit 6), the rest report `count`.
class fake_i8254 {
 public:
  unsigned null_count_reads = 0;
  bool never_loaded = false;
  u16 count = 0;
  unsigned read_backs = 0;

  bool claims(u16 port) const { return port == 0x40 || port == 0x43; }
  u8 read(u16 port);
  void write(u16 port, u8 value);

 private:
  unsigned latched_bytes_ = 0;  // status, low, high still to be read
  u8 latched_[3] = {};
};

class fake_port_bus {
 public:
  // One bus at a time: it serves the port routines while it lives.
  fake_port_bus();
  ~fake_port_bus();
  fake_port_bus(const fake_port_bus &) = delete;
  fake_port_bus &operator=(const fake_port_bus &) = delete;

  fake_uart16550 &add_uart(u16 base);
  fake_i8254 &add_timer();

  std::vector<port_access> log;
  u8 unclaimed_read = 0xFF;
  // Answers reads of ports no attached model claims (a keyboard controller,
  // port 0x92...): true with *value set claims the read.
  std::function<bool(u16 port, u8 *value)> read_device;
  // Runs after each access is logged (a test can note what else has happened).
  std::function<void(const port_access &)> on_access;

  // Accesses to the ports [first, first + count), in order.
  std::vector<port_access> accesses_to(u16 first, u16 count) const;

  u8 in8(u16 port);
  void out8(u16 port, u8 value);
  void out16(u16 port, u16 value);

  static fake_port_bus *current();

 private:
  std::vector<fake_uart16550 *> uarts_;
  fake_i8254 *timer_ = nullptr;
};

}  // namespace orvex::test
