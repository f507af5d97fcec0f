"""What every boot scenario script shares: the failure it raises, and the way
it reads a QEMU machine's serial log and talks to its monitor."""

import socket
import time


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def num(v):
    return int(v, 0)


class SerialAndMonitor:
    """For a machine record with `serial` (the serial log's path), `proc` (the
    running QEMU) and `monitor_path` (its monitor socket)."""

    def log(self):
        try:
            with open(self.serial, "rb") as f:
                return f.read().decode("latin-1").replace("\r", "")
        except FileNotFoundError:
            return ""

    def wait_for(self, text, timeout):
        end = time.time() + timeout
        while time.time() < end:
            if text in self.log():
                return True
            if self.proc.poll() is not None:
                return text in self.log()
            time.sleep(0.05)
        return False

    def monitor(self, command):
        """Runs one monitor command; returns what it printed."""
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(self.monitor_path)
        except OSError as e:
            s.close()
            raise Failure("cannot reach QEMU's monitor at %s: %s" % (self.monitor_path, e))
        s.settimeout(5)

        def until_prompt():
            data = b""
            while b"(qemu)" not in data:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            return data

        try:
            until_prompt()
            s.sendall(command.encode() + b"\n")
            return until_prompt().decode("latin-1")
        finally:
            s.close()
