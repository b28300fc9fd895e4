"""Simulated recorder for the device network library's tests.

A stand-alone peer written from the wire formats alone: framing, the four protection
modes, the SRP-6 login server, a JSON-lines wire log and faults switched at run time.
It shares no code or tables with the library it tests.
"""
