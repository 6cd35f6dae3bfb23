#!/usr/bin/env python3
"""Writes the seed corpus of the property record fuzzer: valid streams and
broken ones (cut, refused, unreadable, stray bytes)."""
import os
import struct

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "PropertyRecordFuzzer")


def record(name, type_field, value, name_bytes=None, type_len=None, value_bytes=None):
    n = name.encode("utf-16-le") if isinstance(name, str) else name
    t = bytes([type_field]) if isinstance(type_field, int) else type_field
    return (struct.pack("<III",
                        len(n) if name_bytes is None else name_bytes,
                        len(t) if type_len is None else type_len,
                        len(value) if value_bytes is None else value_bytes) + n + t + value)


def all_types():
    return b"".join([
        record("Long", 0, struct.pack("<i", -2)),
        record("Int", 1, struct.pack("<i", 3)),
        record("Short", 2, struct.pack("<h", -32768)),
        record("Float", 3, struct.pack("<f", 0.1)),
        record("Double", 4, struct.pack("<d", -0.5)),
        record("Bool", 5, b"\x01"),
        record("Narrow", 6, b"caf\xe9"),
        record("Wide", 7, "\u20ac\u00e9".encode("utf-16-le")),
        record("Chars", 8, b"\x00\xff"),
        record("Bytes", 9, b"\x00\xab\x10"),
    ])


GAIN = record("Gain", 1, struct.pack("<i", 3))
SEEDS = {
    "empty": b"",
    "gain_int": GAIN,
    "all_types": all_types(),
    "same_name_twice": GAIN + record("gain", 1, struct.pack("<i", 4)),
    "type_name_int": record("Gain", b"i\x00", struct.pack("<i", 3)),
    "type_name_unknown": record("Gain", b"zz", struct.pack("<i", 3)) + GAIN,
    "unknown_code": GAIN + record("B", 12, b"\x01") + record("C", 0xFF, b"\x01"),
    "double_too_short": record("D", 4, b"\x00" * 4) + GAIN,
    "long_extra_bytes": record("L", 0, b"\x07\x00\x00\x00\xff\xff") + GAIN,
    "name_bytes_zero": GAIN + struct.pack("<III", 0, 1, 4) + b"\x01" + struct.pack("<i", 3),
    "name_bytes_2049": record("N" * 1025, 1, b"\x00" * 4, name_bytes=2049),
    "type_len_1025": record("T", b"\x00" * 1025, b"\x01"),
    "value_bytes_zero": GAIN + struct.pack("<III", 2, 1, 0) + b"B\x00\x05",
    "value_bytes_huge": record("V", 1, b"\x03\x00\x00\x00", value_bytes=0xFFFFFFFF),
    "cut_header": GAIN[:9],
    "cut_value": GAIN[:-1],
    "one_stray_byte": GAIN + b"\x00",
    "five_stray_bytes": GAIN + b"\x01\x02\x03\x04\x05",
    "odd_name_and_text": record(b"A\x00B", 7, b"O\x00n") + record("S", 6, b"a\x00b"),
    "name_starts_with_zero": record(b"\x00\x00A\x00", 1, b"\x01\x00\x00\x00") + GAIN,
    "empty_texts": record("E", 6, b"\x00") + record("W", 7, b"\x00\x00"),
}


def main():
    os.makedirs(HERE, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
