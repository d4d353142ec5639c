#!/usr/bin/python3
"""pymodbus against tembrel-modbus: every table at its first, last and
past-the-end addresses, writes, and the exceptions a client can provoke;
with "failing" as second argument, the cases of a gateway that does not
answer. Prints one line per case, "name result", for the test to compare."""
import sys

from pymodbus.client import ModbusTcpClient
from pymodbus.mei_message import ReadDeviceInformationRequest
from pymodbus.other_message import ReadExceptionStatusRequest


def result(response):
    if response.isError():
        return "exception %02x" % getattr(response, "exception_code", 0xFF)
    if hasattr(response, "bits"):
        return "ok " + "".join("1" if b else "0" for b in response.bits)
    if hasattr(response, "registers"):
        return "ok " + " ".join("%04x" % r for r in response.registers)
    return "ok"


def main():
    port = int(sys.argv[1])
    client = ModbusTcpClient("127.0.0.1", port=port, timeout=5)
    if not client.connect():
        print("no connection")
        return 1
    if len(sys.argv) > 2 and sys.argv[2] == "failing":
        cases = [
            ("inputs_failing", lambda: client.read_discrete_inputs(0, 8, slave=1)),
            ("iregs_failing", lambda: client.read_input_registers(0, 1, slave=1)),
            ("scanning_register", lambda: client.read_input_registers(106, 1, slave=1)),
            ("coil_write_failing", lambda: client.write_coil(32, True, slave=1)),
        ]
        for name, call in cases:
            print(name, result(call()))
        client.close()
        return 0
    cases = [
        ("function_7", lambda: client.execute(ReadExceptionStatusRequest(unit=1))),
        ("inputs_first", lambda: client.read_discrete_inputs(0, 1, slave=1)),
        ("inputs_last", lambda: client.read_discrete_inputs(63, 1, slave=1)),
        ("inputs_past", lambda: client.read_discrete_inputs(64, 1, slave=1)),
        ("coils_first", lambda: client.read_coils(0, 1, slave=1)),
        ("coils_last", lambda: client.read_coils(63, 1, slave=1)),
        ("coils_past", lambda: client.read_coils(64, 1, slave=1)),
        ("iregs_first", lambda: client.read_input_registers(0, 1, slave=1)),
        ("iregs_last", lambda: client.read_input_registers(3, 1, slave=1)),
        ("iregs_past", lambda: client.read_input_registers(4, 1, slave=1)),
        ("status_state", lambda: client.read_input_registers(100, 1, slave=1)),
        ("status_past", lambda: client.read_input_registers(108, 2, slave=1)),
        ("hregs_first", lambda: client.read_holding_registers(0, 1, slave=1)),
        ("hregs_last", lambda: client.read_holding_registers(3, 1, slave=1)),
        ("hregs_past", lambda: client.read_holding_registers(4, 1, slave=1)),
        ("coil_write_first", lambda: client.write_coil(32, True, slave=1)),
        ("coil_write_last", lambda: client.write_coil(63, True, slave=1)),
        ("coil_write_past", lambda: client.write_coil(64, True, slave=1)),
        ("coil_write_not_writable", lambda: client.write_coil(31, True, slave=1)),
        ("coils_write", lambda: client.write_coils(40, [True, False, True, True], slave=1)),
        ("coils_read_back", lambda: client.read_coils(40, 4, slave=1)),
        ("hreg_write_first", lambda: client.write_register(2, 0x0F0F, slave=1)),
        ("hreg_write_last", lambda: client.write_register(3, 0x8001, slave=1)),
        ("hreg_write_past", lambda: client.write_register(4, 1, slave=1)),
        ("hreg_write_not_writable", lambda: client.write_register(1, 1, slave=1)),
        ("hregs_write", lambda: client.write_registers(2, [0x1234, 0x5678], slave=1)),
        ("inputs_too_many", lambda: client.read_discrete_inputs(0, 2001, slave=1)),
        ("unit_not_configured", lambda: client.read_discrete_inputs(0, 1, slave=9)),
    ]
    for name, call in cases:
        print(name, result(call()))
    info = client.execute(ReadDeviceInformationRequest(read_code=3, object_id=0, unit=1))
    if info.isError():
        print("device_id", result(info))
    else:
        print("device_id", " ".join("%02x=%s" % (k, v.decode()) for k, v in sorted(info.information.items())))
    client.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
