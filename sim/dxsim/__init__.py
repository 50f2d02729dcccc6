"""A DXtrade web trading platform simulator for the client's tests and the demo.

The package is split by job:

- ``config``     fault switches, forced endpoint failures, scenario choice
- ``scenarios``  the scripted accounts, instruments, orders ... of each scenario
- ``world``      the platform's mutable data and the trading actions on it
- ``sessions``   HTTP sessions, cookies and CSRF tokens
- ``atmosphere`` Atmosphere framing and one push connection's writer
- ``push``       the push-channel WebSocket endpoint and its initial messages
- ``routes``     the REST endpoints
- ``control``    the /__sim control interface (recordings, config, injection)
- ``recorder``   the log of everything received
- ``tls``        the test CA and the server certificate
- ``app``        wires everything into one aiohttp application
"""
