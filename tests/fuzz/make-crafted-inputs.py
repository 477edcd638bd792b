#!/usr/bin/env python3
"""Writes the crafted inputs of the committed fuzz corpora that are derived rather than found:
variants of repro-grid-larger-than-header.heic whose grid descriptor a structure walk could read
otherwise than libheif (split into two extents, a second iloc, a second idat), a PNG of zeros after
its header, a JPEG whose header states 19999 x 19999 over 16 x 16 of coded data, an icon whose
directory says 16 x 16 over an embedded PNG of 16000 x 16000, and SVGs whose images name files.
Run from anywhere: python3 tests/fuzz/make-crafted-inputs.py"""
import base64
import os
import struct
import zlib

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def write(folders, name, data):
    for folder in folders:
        with open(os.path.join(root, folder, name), "wb") as f:
            f.write(data)


def box(kind, body):
    return struct.pack(">I", 8 + len(body)) + kind + body


def children(data):
    out, at = [], 0
    while at + 8 <= len(data):
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        out.append((kind, data[at + 8:at + size]))
        at += size
    return out


def iloc(items):
    """Version 1, 4-byte offsets and lengths, no base offset; items: (id, method, [(offset, length)])."""
    body = b"\x01\x00\x00\x00" + b"\x44\x00" + struct.pack(">H", len(items))
    for item, method, extents in items:
        body += struct.pack(">HHHH", item, method, 0, len(extents))
        for offset, length in extents:
            body += struct.pack(">II", offset, length)
    return box(b"iloc", body)


# --- HEIC: the grid's 12-byte descriptor (rows 1, columns 1, 14441 x 27759) and one 64 x 48 tile ---
with open(os.path.join(root, "heic_codec", "repro-grid-larger-than-header.heic"), "rb") as f:
    original = f.read()
top = children(original)
assert [k for k, _ in top] == [b"ftyp", b"meta", b"mdat"]
meta_body = top[1][1]
parts = children(meta_body[4:])
boxes = dict(parts)
hostile = boxes[b"idat"]
assert hostile == bytes.fromhex("000100000000386900006c6f")
benign = bytes.fromhex("000100000000004000000030")  # the 64 x 48 the header states


def heic(meta_children, ilocs):
    """The file with the meta children given, each "iloc" made by `ilocs(offset of the tile data)`."""
    def build(offset):
        listed = ilocs(offset)
        out = b""
        for c in meta_children:
            out += listed.pop(0) if c == "iloc" else c
        return out
    ftyp = box(b"ftyp", top[0][1])
    mdat = top[2][1]
    offset = len(ftyp) + len(box(b"meta", meta_body[:4] + build(0))) + 8
    return ftyp + box(b"meta", meta_body[:4] + build(offset)) + box(b"mdat", mdat)


hdlr = box(b"hdlr", boxes[b"hdlr"])
pitm = box(b"pitm", boxes[b"pitm"])
iinf = box(b"iinf", boxes[b"iinf"])
iref = box(b"iref", boxes[b"iref"])
iprp = box(b"iprp", boxes[b"iprp"])

split = heic([hdlr, pitm, iinf, iref, "iloc", iprp, box(b"idat", hostile)],
             ilocs=lambda o: [iloc([(1, 0, [(o, 191)]), (2, 1, [(0, 2), (2, 10)])])])
second_iloc = heic([hdlr, pitm, iinf, iref, "iloc", "iloc", iprp, box(b"idat", hostile + benign)],
                   ilocs=lambda o: [iloc([(1, 0, [(o, 191)]), (2, 1, [(0, 12)])]),
                                    iloc([(1, 0, [(o, 191)]), (2, 1, [(12, 12)])])])
second_idat = heic([hdlr, pitm, iinf, iref, "iloc", iprp, box(b"idat", hostile), box(b"idat", benign)],
                   ilocs=lambda o: [iloc([(1, 0, [(o, 191)]), (2, 1, [(0, 12)])])])
for name, data in [("grid-split-into-two-extents", split), ("second-iloc", second_iloc),
                   ("second-idat", second_idat)]:
    write(["heic_codec"], "repro-" + name + ".heic", data)
    write(["image_file_path", "image_file_bytes"], "repro-heic-" + name + ".heic", data)


# --- PNG: a 1 x 1 header, then zeros where the next chunk should be ---
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


signature = b"\x89PNG\r\n\x1a\n"
header = chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 6, 0, 0, 0))
write(["image_file_path", "image_file_bytes"], "repro-png-zeros-after-header.png", signature + header + bytes(48))


# --- JPEG: baseline, grey, 16 x 16 of coded data (four blocks of DC 0 and end of block, one bit
# each in one-code tables), its frame header stating 19999 x 19999; every marker whole, EOI last ---
def segment(marker, body):
    return b"\xff" + bytes([marker]) + struct.pack(">H", 2 + len(body)) + body


def one_code_table(kind_and_id, symbol):
    return bytes([kind_and_id]) + bytes([1] + [0] * 15) + bytes([symbol])


def jpeg(width, height):
    return (b"\xff\xd8"
            + segment(0xE0, b"JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00")
            + segment(0xDB, b"\x00" + bytes([1] * 64))
            + segment(0xC0, b"\x08" + struct.pack(">HH", height, width) + b"\x01\x01\x11\x00")
            + segment(0xC4, one_code_table(0x00, 0x00) + one_code_table(0x10, 0x00))
            + segment(0xDA, b"\x01\x01\x00\x00\x3f\x00")
            + b"\x00"
            + b"\xff\xd9")


write(["image_file_path", "image_file_bytes"], "repro-jpeg-data-runs-out.jpg", jpeg(19999, 19999))
write(["image_file_path", "image_file_bytes"], "seed-grey-16.jpg", jpeg(16, 16))


# --- ICO: a directory entry of 16 x 16 whose image is a PNG stating 16000 x 16000 ---
embedded = (signature + chunk(b"IHDR", struct.pack(">IIBBBBB", 16000, 16000, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(bytes(1 + 16000 * 4))) + chunk(b"IEND", b""))
icon = struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", 16, 16, 0, 0, 1, 32, len(embedded), 22) + embedded
write(["image_file_path", "image_file_bytes"], "repro-ico-directory-smaller-than-png.ico", icon)


# --- SVG: images that name files, directly or through tricks; one embedded PNG that draws ---
def png_red():
    row = b"\x00" + b"\xff\x00\x00\xff" * 4
    return signature + chunk(b"IHDR", struct.pack(">IIBBBBB", 4, 4, 8, 6, 0, 0, 0)) \
        + chunk(b"IDAT", zlib.compress(row * 4)) + chunk(b"IEND", b"")


svg_open = b"<svg xmlns='http://www.w3.org/2000/svg' xmlns:xlink='http://www.w3.org/1999/xlink' width='20' height='20'>"
inner_svg = svg_open + b"<image xlink:href='/usr/share/pixmaps/debian-logo.png' width='20' height='20'/></svg>"
write(["vector_picture"], "repro-svg-image-names-a-file.svg", inner_svg)
write(["vector_picture"], "repro-svg-image-named-through-an-entity.svg",
      b"<!DOCTYPE svg [<!ENTITY where '/usr/share/pixmaps/debian-logo.png'>]>" + svg_open
      + b"<image href='&where;' width='20' height='20'/></svg>")
write(["vector_picture"], "repro-svg-svg-inside-a-data-image.svg",
      svg_open + b"<image xlink:href='data:image/svg+xml;base64," + base64.b64encode(inner_svg)
      + b"' width='20' height='20'/></svg>")
write(["vector_picture"], "seed-embedded-png.svg",
      svg_open + b"<image xlink:href='data:image/png;base64," + base64.b64encode(png_red())
      + b"' width='20' height='20'/></svg>")
