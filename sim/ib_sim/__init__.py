"""An Interactive Brokers TWS / IB Gateway stand-in for tests and the demo.

It speaks the server side of the TWS API classic text protocol (server versions
up to 200) on loopback, serves scripted accounts, and offers fault switches and
a recording of every message it receives.
"""
