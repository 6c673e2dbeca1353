#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into OUTDIR/<target>/.

The seeds are the vectors of the unit tests (answers-to-reset, APDUs, frames,
chunks, pipe blocks, tray messages, registry values) and, for the two sides
of the bus, the exchanges of a central with the token's attribute server
(its GATT layout: generic access 1-3, token service 4-10 with the write
value at 6, the notify value at 8 and its client configuration at 9)."""
import os
import struct
import sys


def h(text):
    return bytes.fromhex(text)


def crc8(data):
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8C if crc & 1 else crc >> 1
    return crc


def frame(code, payload):
    head = bytes([code, len(payload) & 0xFF, len(payload) >> 8]) + payload
    return head + bytes([crc8(head)])


def chunks(message, size=140):
    stream = bytes([0, len(message) & 0xFF, len(message) >> 8]) + message
    out = [stream[:size]]
    rest, index = stream[size:], 1
    while rest:
        out.append(bytes([index]) + rest[:size - 1])
        rest, index = rest[size - 1:], index + 1
    return out


def records(items, flags=None):
    """[flags][length][bytes] records (flags omitted when None)."""
    out = b""
    for item in items:
        if flags is not None:
            out += bytes([flags])
        out += bytes([len(item)]) + item
    return out


def uuid128(text):
    return bytes.fromhex(text.replace("-", ""))[::-1]


SERVICE = uuid128("A63928C5-F337-4181-9412-09B8A6D8826F")
WRITE = uuid128("563E2883-5C3A-41DA-8E02-15640AE703E6")
NOTIFY = uuid128("5609A734-12C2-49E9-9EDD-6EBA3FDEDC92")

ATRS = ["3B 00", "3B 02 41 42", "3B 0F 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F",
        "3B 93 11 40 0A 41 42 43", "3B 80 80 00", "3B 80 01 81",
        "3B F8 13 00 00 81 31 FE 45 4A 43 4F 50 76 32 34 31 B7", "3B 80 80 0F 0F"]
APDUS = ["00 88 00 00", "00 B0 00 00 10", "00 D6 00 00 01 AA", "00 D6 00 00 02 AA BB",
         "00 88 00 00 02 AA BB 10", "00 88 00 00 00 00 00", "00 D6 00 00 00 00 00",
         "00 A4 04 00 08 F0 74 72 65 76 61 6C 6B 00", "01 02 90 00", "90 00"]


def seeds():
    s = {}
    s["fuzz_atr"] = [h(a) for a in ATRS]
    s["fuzz_apdu"] = [h(a) for a in APDUS] + [h("00 D6 00 00 00 01 2C") + bytes(300)]
    s["fuzz_frame_parser"] = [h("30 00 00 DE"), h("50 00 00 7B"), h("55 01 00 01 AC"),
                              h("10 04 00 5E 0B E1 00 9A"), h("15 04 00 00 A4 04 00 BD"),
                              frame(0x15, bytes([0]) + h("90 00")), frame(0x45, bytes([0]) + h(ATRS[6]))]
    message = bytes(range(256)) + bytes(44)
    s["fuzz_chunk_decoder"] = [b"\x00" + records(chunks(message)), b"\x00" + records(chunks(b"\x01\x02\x03\x04")),
                               b"\x01\x8c" + message, b"\x01\x04" + b"\x01\x02\x03\x04\x05"]
    central = [
        h("03 F7 00"),                                          # Exchange MTU
        h("11 06 01 00 03 00 00 18"),                           # services: generic access
        bytes([0x11, 20]) + struct.pack("<HH", 4, 0xFFFF) + SERVICE,
        h("01 10 00 00 0A"),                                    # no more services
        bytes([0x09, 21]) + struct.pack("<HBH", 5, 0x08, 6) + WRITE,
        bytes([0x09, 21]) + struct.pack("<HBH", 7, 0x10, 8) + NOTIFY,
        h("01 08 09 00 0A"),                                    # no more characteristics
        h("05 01 09 00 02 29 0A 00 01 29"),                     # descriptors of the notify value
        h("13"),                                                # Write Response
        h("1B 08 00 01 02 03"),                                 # a notification
        h("13"),
    ]
    # A peripheral that answers the MTU exchange and hangs up at once, while
    # the central's first call waits for that link: as the scheduler gives
    # it, and with the holds that make the link go before the call looks
    # (the call begun before the first attempt, or during it).
    s["fuzz_att_central"] = [records(central, 0), records(central[:4], 0) + records([h("1B 08 00 AA")], 2),
                             records(central[:1], 0), records(central[:1], 8), records(central[:1], 12),
                             records(central, 12)]
    server = [
        h("02 F7 00"),
        h("10 01 00 FF FF 00 28"),
        h("08 01 00 FF FF 03 28"),
        h("04 01 00 FF FF"),
        h("0A 03 00"),
        h("12 09 00 01 00"),                                    # subscribe
    ] + [h("12 06 00") + c for c in chunks(frame(0x30, b""))] \
      + [h("12 06 00") + c for c in chunks(frame(0x20, b""))]
    s["fuzz_att_server"] = [records(server, 0), records(server[:3], 0) + records([h("00 00 04 00 02")], 1)]
    block = lambda kind, data: bytes([kind]) + struct.pack("<I", len(data)) + data
    s["fuzz_pipe_block"] = [b"\x00" + block(2, b"ab"), b"\x00" + block(1, b""), b"\x00" + block(3, h("82 00 41")),
                            b"\x00\x04", b"\x00" + h("02 05 00 00 00") + b"abc", b"\x00" + h("02 01 00 01 00"),
                            b"\x01" + block(3, b"\x82K1"), b"\x01" + block(255, b"remote error"),
                            b"\x01" + block(2, b"ab")]
    s["fuzz_tray_message"] = [b"\x01Token 1", b"\x82K1", b"\x82", b"\x01", b"\xff", b"\x00"]
    key = b"0123456789ABCDEF0123456789ABCDEF"
    s["fuzz_registry_values"] = [b"\x00trevalk.pcsc.KW7R:TRACE", b"\x00a:debug;b:Error;a:error", b"\x00;;a:INFORMATION;;",
                                 b"\x00a::DEBUG:extra; a : DEBUG", b"\x013B021450", b"\x013b 02 14 50\n",
                                 b"\x01" + h("3B F8 13 00 00 81 31 FE 45 4A 43 4F 50 76 32 34 31 B7").hex().encode(),
                                 b"\x013B0214", b"\x01zz", b"\x02" + key, b"\x02${LogLevel}" + key[11:], b"\x02" + key + b"\n",
                                 b"\x02SECRET-SHORT-KEY"]
    return s


def main():
    out = sys.argv[1]
    for target, items in seeds().items():
        folder = os.path.join(out, target)
        os.makedirs(folder, exist_ok=True)
        for number, item in enumerate(items):
            with open(os.path.join(folder, "seed-%02d" % number), "wb") as f:
                f.write(item)


if __name__ == "__main__":
    main()
