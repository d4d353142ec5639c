#!/usr/bin/python3
"""Reads the shared image of a gateway connection with mmap and struct.

usage: read_image.py GATEWAY [SCANS]   (the bus: DBUS_SESSION_BUS_ADDRESS)

Opens GATEWAY through tembrel, subscribes at 10 ms, maps the image that
OpenImage gives and prints SCANS consistent copies of it, one per scan.
"""
import mmap
import os
import struct
import sys
import time

import dbus

NAME = "io.qel.Tembrel1"
# The image header (see tembrel_image_layout.h): magic, version, header
# bytes, seq, region bytes, scan count, scan time, sequence, state, flags,
# error sequence, error scan, io count, image bytes, slot count.
HEADER = struct.Struct("<IHHIIQQQiIQQIHH")
INPUTS, OUTPUTS = 128, 192
VALID = 1


def interface(bus, path, name):
    return dbus.Interface(bus.get_object(NAME, path), NAME + "." + name)


def consistent(image):
    """One scan's header and inputs: retried while the server writes."""
    while True:
        seq = struct.unpack_from("<I", image, 8)[0]
        if seq & 1:
            continue
        header = HEADER.unpack_from(image, 0)
        inputs = bytes(image[INPUTS:INPUTS + 64])
        if struct.unpack_from("<I", image, 8)[0] == seq:
            return header, inputs


def main():
    gateway = sys.argv[1]
    scans = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    bus = dbus.SessionBus()
    server_path = interface(bus, "/io/qel/Tembrel1/VekIoServer", "IClassFactory").CreateInstance()
    _, comm_path = interface(bus, server_path, "IVekIoServer").OpenComm(gateway, "1", 1000)
    image_interface = interface(bus, comm_path, "Image")
    image_interface.Subscribe(dbus.UInt32(10))
    image_fd, outputs_fd = image_interface.OpenImage()
    fd = image_fd.take()
    os.close(outputs_fd.take())  # this reader sets no outputs
    image = mmap.mmap(fd, 4096, mmap.MAP_SHARED, mmap.PROT_READ)
    os.close(fd)

    (magic, version) = HEADER.unpack_from(image, 0)[:2]
    assert (magic, version) == (0x4D494254, 1), "not a version 1 image"
    last = None
    while scans > 0:
        header, inputs = consistent(image)
        seq, scan_count, sequence, state, flags, image_bytes = (
            header[3], header[5], header[7], header[8], header[9], header[13])
        if seq != last and flags & VALID:
            print("scan %d sequence %d state 0x%02x inputs %s"
                  % (scan_count, sequence, state, inputs[:image_bytes].hex()))
            last = seq
            scans -= 1
        time.sleep(0.005)  # Python has no futex wait; the C library has
    interface(bus, comm_path, "IUnknown").Release()
    interface(bus, server_path, "IUnknown").Release()


if __name__ == "__main__":
    main()
