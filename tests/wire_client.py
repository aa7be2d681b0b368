"""A client of the wire protocol (docs/wire-protocol.md), as much as the suites that speak to varnoc
over its sockets need: dictionaries of strings out, every kind of value back."""

import socket
import struct

COMMAND = "VorlixReport_Profiles"


def encode_value(value):
    if isinstance(value, dict):
        out = b"\x01" + struct.pack("<I", len(value))
        for key, item in value.items():
            raw = key.encode()
            out += struct.pack("<I", len(raw)) + raw + encode_value(item)
        return out
    if isinstance(value, str):
        raw = value.encode()
        return b"\x03" + struct.pack("<I", len(raw)) + raw
    raise TypeError(value)


def frame_of_body(body, message_id=1, descriptors=0):
    """A frame around an encoded body, which may be one encode_value cannot make."""
    return (b"QVMF\x01" + bytes([descriptors]) + b"\x00\x00" +
            struct.pack("<IQQ", len(body), message_id, 0) + body)


def frame(value, message_id=1, descriptors=0):
    return frame_of_body(encode_value(value), message_id, descriptors)


def request_frame(message_id=1, command=COMMAND):
    return frame({"Command": command}, message_id)


class Decoder:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, n):
        chunk = self.data[self.at:self.at + n]
        self.at += n
        return chunk

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def value(self):
        tag = self.take(1)[0]
        if tag == 0x01:
            return {self.take(self.u32()).decode(): self.value() for _ in range(self.u32())}
        if tag == 0x02:
            return [self.value() for _ in range(self.u32())]
        if tag in (0x03, 0x0F):
            return self.take(self.u32()).decode()
        if tag in (0x04, 0x06):
            return struct.unpack("<i" if tag == 0x04 else "<I", self.take(4))[0]
        if tag in (0x05, 0x07, 0x08, 0x0C):
            return struct.unpack({0x05: "<q", 0x07: "<Q", 0x08: "<d", 0x0C: "<d"}[tag],
                                 self.take(8))[0]
        if tag in (0x09, 0x0A, 0x0B):
            return {0x09: False, 0x0A: True, 0x0B: None}[tag]
        if tag == 0x0D:
            return self.take(self.u32())
        if tag == 0x0E:
            return self.take(16)
        raise ValueError("tag %d" % tag)


def read_reply(sock, timeout=10):
    """The next frame's value, or None when the connection ends first."""
    sock.settimeout(timeout)
    data = b""
    while True:
        if len(data) >= 28:
            length = struct.unpack("<I", data[8:12])[0]
            if len(data) >= 28 + length:
                return Decoder(data[28:28 + length]).value()
        chunk = sock.recv(1 << 20)
        if not chunk:
            return None
        data += chunk


def connect(path):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(path)
    return sock


def ask(path, timeout=10):
    """One request on a connection of its own: the reply dictionary, or None."""
    with connect(path) as sock:
        sock.sendall(request_frame())
        reply = read_reply(sock, timeout)
    return None if reply is None else reply.get("XPCUtilReply")
