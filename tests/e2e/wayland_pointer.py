"""A pointer for a Wayland compositor that has no input devices.

Speaks just enough of the Wayland wire protocol to create a virtual pointer
(zwlr_virtual_pointer_v1, which sway offers) and to click with it. Once the
pointer exists the seat has a pointer capability, so clients such as the bar
get real pointer events from the compositor.

Reads commands from standard input, one a line, and answers each with "done":
    move X Y              (X, Y in layout pixels)
    click X Y BUTTON      (BUTTON 1 left, 2 middle, 3 right)
It prints "ready" once the pointer exists. Arguments: the layout's width and
height in pixels.
"""

import os
import socket
import struct
import sys
import time

DISPLAY_ID = 1
LINUX_BUTTONS = {1: 0x110, 2: 0x112, 3: 0x111}


class Connection:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self._next_id = 2
        self._buffer = b""

    def new_id(self):
        self._next_id += 1
        return self._next_id - 1

    def send(self, target, opcode, payload=b""):
        header = struct.pack("<II", target, ((8 + len(payload)) << 16) | opcode)
        self.sock.sendall(header + payload)

    @staticmethod
    def string(text):
        data = text.encode() + b"\0"
        return struct.pack("<I", len(data)) + data + b"\0" * (-len(data) % 4)

    def _events(self):
        while True:
            while len(self._buffer) >= 8:
                target, word = struct.unpack("<II", self._buffer[:8])
                size = word >> 16
                if len(self._buffer) < size:
                    break
                body = self._buffer[8:size]
                self._buffer = self._buffer[size:]
                yield target, word & 0xFFFF, body
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("the compositor closed the connection")
            self._buffer += chunk

    def roundtrip(self, on_event=None):
        """Sends wl_display.sync and hands every event before its answer to on_event."""
        callback = self.new_id()
        self.send(DISPLAY_ID, 0, struct.pack("<I", callback))
        for target, opcode, body in self._events():
            if target == callback:
                return
            if target == DISPLAY_ID and opcode == 0:
                raise RuntimeError("protocol error from the compositor: %r" % body)
            if on_event:
                on_event(target, opcode, body)


def create_pointer(conn):
    registry = conn.new_id()
    conn.send(DISPLAY_ID, 1, struct.pack("<I", registry))
    globals_ = {}

    def note_global(target, opcode, body):
        if target == registry and opcode == 0:
            name, length = struct.unpack("<II", body[:8])
            interface = body[8:8 + length - 1].decode()
            globals_[interface] = name

    conn.roundtrip(note_global)
    interface = "zwlr_virtual_pointer_manager_v1"
    if interface not in globals_:
        raise RuntimeError("the compositor offers no %s" % interface)
    manager = conn.new_id()
    conn.send(registry, 0, struct.pack("<I", globals_[interface]) + conn.string(interface) +
              struct.pack("<II", 1, manager))
    pointer = conn.new_id()
    conn.send(manager, 0, struct.pack("<II", 0, pointer))  # the default seat
    conn.roundtrip()
    return pointer


def main():
    conn = Connection(os.path.join(os.environ["XDG_RUNTIME_DIR"], os.environ["WAYLAND_DISPLAY"]))
    pointer = create_pointer(conn)
    # Positions are given as fractions of the layout's size, which the caller names.
    width, height = int(sys.argv[1]), int(sys.argv[2])

    def now():
        return int(time.monotonic() * 1000) & 0xFFFFFFFF

    def frame():
        conn.send(pointer, 4)
        conn.roundtrip()

    print("ready", flush=True)
    def move(x, y):
        conn.send(pointer, 1, struct.pack("<IIIII", now(), x, y, width, height))
        frame()

    for line in sys.stdin:
        words = line.split()
        if words and words[0] == "move":
            move(int(words[1]), int(words[2]))
        elif words and words[0] == "click":
            x, y, button = int(words[1]), int(words[2]), LINUX_BUTTONS[int(words[3])]
            # A move onto the spot from beside it: the surface there gets an
            # enter and a motion even when the pointer already rests on it
            # and the surfaces under it changed meanwhile.
            for at_x in (x + 3, x):
                move(at_x, y)
                time.sleep(0.1)
            for state in (1, 0):
                conn.send(pointer, 2, struct.pack("<III", now(), button, state))
                frame()
                time.sleep(0.05)
        print("done", flush=True)


if __name__ == "__main__":
    main()
