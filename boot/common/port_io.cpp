/*
 * Holds the shared port table, empty at start and after a reset.
 */
#include "boot/common/port_io.h"

namespace orvex {

port_io_table port_io_ops;

void port_io_reset() { port_io_ops = {}; }

}  // namespace orvex
