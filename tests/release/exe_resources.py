#!/usr/bin/env python3
"""Reads checker.exe's version resource and manifest back from the file and
checks them against what the build was given.

    exe_resources.py EXE --version 2.0.13 --provider NAME

The PE file is parsed here directly (headers, section table, resource
directory), so the check depends on nothing but the bytes of the exe."""
import argparse
import struct
import sys
import xml.etree.ElementTree as ET

RT_VERSION = 16
RT_MANIFEST = 24


def sections(data):
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("not a PE file")
    count, opt_size = struct.unpack_from("<2xH12xH", data, pe + 4)
    opt = pe + 24
    magic = struct.unpack_from("<H", data, opt)[0]
    dirs = opt + (112 if magic == 0x20B else 96)
    rsrc_rva, rsrc_size = struct.unpack_from("<II", data, dirs + 2 * 8)
    table = opt + opt_size
    out = []
    for i in range(count):
        vsize, vaddr, rsize, raddr = struct.unpack_from("<IIII", data, table + i * 40 + 8)
        out.append((vaddr, max(vsize, rsize), raddr))
    return out, rsrc_rva, rsrc_size


def rva_to_offset(secs, rva):
    for vaddr, size, raddr in secs:
        if vaddr <= rva < vaddr + size:
            return raddr + rva - vaddr
    raise ValueError("address %#x outside every section" % rva)


def resources(data):
    """{type id: [bytes of each entry]} from the resource directory."""
    secs, root_rva, size = sections(data)
    if root_rva == 0 or size == 0:
        return {}
    base = rva_to_offset(secs, root_rva)

    def entries(offset):
        named, ids = struct.unpack_from("<12xHH", data, base + offset)
        for i in range(named + ids):
            name, target = struct.unpack_from("<II", data, base + offset + 16 + i * 8)
            yield name, target

    found = {}
    for type_id, type_target in entries(0):
        for _, name_target in entries(type_target & 0x7FFFFFFF):
            for _, lang_target in entries(name_target & 0x7FFFFFFF):
                rva, length = struct.unpack_from("<II", data, base + lang_target)
                start = rva_to_offset(secs, rva)
                found.setdefault(type_id, []).append(data[start:start + length])
    return found


def version_info(blob):
    """(fixed file and product versions, {string name: value})"""

    def node(offset):
        length, value_length, kind = struct.unpack_from("<HHH", blob, offset)
        end = offset + length
        key_start = offset + 6
        key_end = key_start
        while blob[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = blob[key_start:key_end].decode("utf-16-le")
        value_start = (key_end + 2 + 3) & ~3
        value_bytes = value_length * (2 if kind == 1 else 1)
        value = blob[value_start:value_start + value_bytes]
        children = []
        child = (value_start + value_bytes + 3) & ~3
        while child < end:
            children.append(node(child))
            child = (child + struct.unpack_from("<H", blob, child)[0] + 3) & ~3
        return key, kind, value, children

    key, _, fixed, children = node(0)
    if key != "VS_VERSION_INFO":
        raise ValueError("version resource starts with %r" % key)
    signature, _, file_ms, file_ls, prod_ms, prod_ls = struct.unpack_from("<IIIIII", fixed)
    if signature != 0xFEEF04BD:
        raise ValueError("no VS_FIXEDFILEINFO")

    def quad(ms, ls):
        return "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)

    strings = {}
    for child_key, _, _, tables in children:
        if child_key != "StringFileInfo":
            continue
        for _, _, _, values in tables:
            for name, kind, value, _ in values:
                strings[name] = value.decode("utf-16-le").rstrip("\0")
    return quad(file_ms, file_ls), quad(prod_ms, prod_ls), strings


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("exe")
    parser.add_argument("--version", required=True)
    parser.add_argument("--provider", required=True)
    args = parser.parse_args()
    data = open(args.exe, "rb").read()
    found = resources(data)
    problems = []

    versions = found.get(RT_VERSION, [])
    if len(versions) != 1:
        problems.append("%d version resources, want 1" % len(versions))
    else:
        file_version, product_version, strings = version_info(versions[0])
        want_quad = args.version + ".0"
        wanted = {
            "FileVersion": args.version,
            "ProductVersion": args.version,
            "CompanyName": args.provider,
            "ProductName": "Quorvel Checker",
            "OriginalFilename": "checker.exe",
        }
        for name, value in wanted.items():
            if strings.get(name) != value:
                problems.append("%s is %r, want %r" % (name, strings.get(name), value))
        if not strings.get("FileDescription"):
            problems.append("no FileDescription")
        if file_version != want_quad or product_version != want_quad:
            problems.append("fixed versions %s/%s, want %s" % (file_version, product_version, want_quad))
        print("version resource:", file_version, strings)

    manifests = found.get(RT_MANIFEST, [])
    if len(manifests) != 1:
        problems.append("%d manifests, want 1" % len(manifests))
    else:
        root = ET.fromstring(manifests[0])
        ns = {"v1": "urn:schemas-microsoft-com:asm.v1", "v3": "urn:schemas-microsoft-com:asm.v3",
              "c": "urn:schemas-microsoft-com:compatibility.v1"}
        levels = [e.get("level") for e in root.iterfind(".//v3:requestedExecutionLevel", ns)]
        if levels != ["asInvoker"]:
            problems.append("execution levels %r, want ['asInvoker']" % levels)
        os_ids = {e.get("Id") for e in root.iterfind(".//c:supportedOS", ns)}
        windows10_and_11 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"
        if windows10_and_11 not in os_ids:
            problems.append("Windows 10/11 not among supported systems %r" % sorted(os_ids))
        print("manifest: level", levels, "supportedOS", sorted(os_ids))

    for p in problems:
        print("exe_resources:", p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
